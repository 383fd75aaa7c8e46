// The records of the rich-messaging commands: a staged file, transfer progress and the outbox
// rows. Written only; every key every time, null for an absent value.
#pragma once

#include <cstdint>
#include <jsonrec/jsonrec.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace app::rich {

// A file held by the staging store, ready to be sent; later commands name it by `token`.
struct StagedAttachment {
  std::string token;  // 32 lower-case hex digits
  std::string name;   // the cleaned file name
  std::string mime;
  std::uint64_t size = 0;

  friend bool operator==(const StagedAttachment&, const StagedAttachment&) = default;

  static auto json_table();
  JSONREC_RECORD(StagedAttachment)
};

enum class TransferDir { up, down };
constexpr auto json_words(TransferDir) {
  return jsonrec::words<TransferDir>("TransferDir", {{TransferDir::up, "up"}, {TransferDir::down, "down"}});
}

// The event of a transfer's progress, and its payload.
inline constexpr std::string_view kTransferEvent = "zolt://transfer";
struct TransferProgress {
  std::string tag;  // the page's tag for uploads, "dl-{message id}" for downloads
  TransferDir dir = TransferDir::up;
  std::uint64_t done = 0;
  std::uint64_t total = 0;

  friend bool operator==(const TransferProgress&, const TransferProgress&) = default;

  static auto json_table();
  JSONREC_RECORD(TransferProgress)
};

// The tag of a download's progress.
inline std::string download_tag(std::string_view message_id) {
  return "dl-" + std::string(message_id);
}

// One row of the answer of `outbox_list`; the entry's next-try time is not shown.
struct OutboxView {
  std::string id;
  std::string conversation;
  std::uint64_t created = 0;
  std::uint32_t tries = 0;
  std::string error;  // the last failure
  std::optional<std::string> text;
  std::optional<std::string> name;  // the queued attachment's, when one is queued
  std::optional<std::string> mime;
  std::optional<std::uint64_t> size;
  // Beside the rows the page draws from: the kind of the last failure as its code ("network",
  // "server", ...; empty before any), whether the item was refused for good and waits for the
  // person, and whether a send has it now.
  std::string code;
  bool failed = false;
  bool sending = false;

  friend bool operator==(const OutboxView&, const OutboxView&) = default;

  static auto json_table();
  JSONREC_RECORD(OutboxView)
};

}  // namespace app::rich
