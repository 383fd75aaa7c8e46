// What the page learns first and what it hears of each notification decision. Every key is
// written every time; an absent value is written as null.
#pragma once

#include <jsonrec/jsonrec.hpp>
#include <optional>
#include <string>

#include "app/lib/config.hpp"

namespace app {

// The answer of `status`.
struct StatusInfo {
  bool signed_in = false;
  std::optional<std::string> account;      // account@home
  std::optional<std::string> device;       // this device's id
  std::optional<std::string> fingerprint;  // grouped key fingerprint
  bool insecure_storage = false;           // the vault key sits in the plain file vault.key
  std::string version{kVersion};
  std::string api;  // the messaging server's base address in use
  // This run found the state older than what the device last did: put back from an earlier copy.
  bool older_copy = false;

  friend bool operator==(const StatusInfo&, const StatusInfo&) = default;

  static auto json_table();
  JSONREC_RECORD(StatusInfo)
};

// The answer of `keep_aside`: the folder the state was moved to, none when there was no state.
struct KeptAside {
  std::optional<std::string> folder;

  friend bool operator==(const KeptAside&, const KeptAside&) = default;

  static auto json_table();
  JSONREC_RECORD(KeptAside)
};

// The payload of "zolt://storage": the failure's code and text.
struct StorageEvent {
  std::string code;
  std::string text;

  friend bool operator==(const StorageEvent&, const StorageEvent&) = default;

  static auto json_table();
  JSONREC_RECORD(StorageEvent)
};

// The payload of "zolt://notified", one per notification decision of a sync round.
struct NotifiedEvent {
  std::string conversation;
  std::string id;  // the message id
  bool loud = false;
  std::string reason;
  bool shown = false;
  std::string detail;  // empty when shown, else why not

  friend bool operator==(const NotifiedEvent&, const NotifiedEvent&) = default;

  static auto json_table();
  JSONREC_RECORD(NotifiedEvent)
};

// The detail of a decision that showed nothing because the main window had the focus.
inline constexpr std::string_view kWindowFocused = "window focused";

}  // namespace app
