// The self-updater's status record and the update settings file update.json.
#pragma once

#include <cstdint>
#include <filesystem>
#include <jsonrec/jsonrec.hpp>
#include <optional>
#include <string>

#include "app/lib/config.hpp"

namespace app::updates {

// In the order of their internal numbering.
enum class UpdateState {
  disabled,
  idle,
  checking,
  up_to_date,
  available,
  downloading,
  ready,
  installing,
  failed
};
constexpr auto json_words(UpdateState) {
  using S = UpdateState;
  return jsonrec::words<S>("UpdateState", {{S::disabled, "disabled"},
                                           {S::idle, "idle"},
                                           {S::checking, "checking"},
                                           {S::up_to_date, "up_to_date"},
                                           {S::available, "available"},
                                           {S::downloading, "downloading"},
                                           {S::ready, "ready"},
                                           {S::installing, "installing"},
                                           {S::failed, "failed"}});
}

// How this copy is updated: by itself (the desktop's way), by hand, or by an outside installer.
enum class UpdateKind { self_update, manual, sideload };
constexpr auto json_words(UpdateKind) {
  using K = UpdateKind;
  return jsonrec::words<K>(
      "UpdateKind", {{K::self_update, "self_update"}, {K::manual, "manual"}, {K::sideload, "sideload"}});
}

// The state of the self-updater as the page sees it. Written only; every key every time.
struct UpdateStatus {
  UpdateState state = UpdateState::idle;
  std::string current_version{kVersion};
  std::optional<std::string> version;  // available, downloading, ready, installing
  std::optional<std::string> notes;    // available, ready (when the feed gave any)
  std::optional<std::string> reason;   // disabled, failed
  std::optional<std::string> hint;
  std::optional<std::int64_t> checked_at;  // unix milliseconds; none before the first check
  bool later = false;                      // install the ready update at exit
  UpdateKind kind = UpdateKind::self_update;
  std::string channel = "stable";

  friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;

  static auto json_table();
  JSONREC_RECORD(UpdateStatus)
};

// update.json, placed by an administrator or installer. Either key may be left out of the object
// form; the array form needs both elements (null allowed).
struct FileConfig {
  std::optional<bool> enabled;         // false: updates off, as a managed install
  std::optional<std::string> channel;  // none: "stable"

  friend bool operator==(const FileConfig&, const FileConfig&) = default;

  static auto json_table();
  JSONREC_RECORD(FileConfig)
};

// Reads update.json. A file that cannot be read (missing included) gives both fields unset
// silently; one that does not read as `FileConfig` logs one warning and gives the same.
FileConfig read_file_config(const std::filesystem::path& path);

}  // namespace app::updates
