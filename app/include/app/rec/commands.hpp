// The call-recording commands: their argument records and bodies, by the file that holds them, and their
// table for the catalogue. A body gets its record already read; how it runs follows from what else it
// takes: nothing (alone), the session (its client operations lock for themselves) or `Locked` (the session
// with the client-state lock held). It answers its result or the failure.
#pragma once

#include <cstdint>
#include <jsonrec/generic.hpp>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "app/lib/catalogue.hpp"
#include "app/lib/command_args.hpp"
#include "app/lib/results.hpp"
#include "app/lib/status.hpp"
#include "app/push/records.hpp"
#include "app/rich/records.hpp"
#include "app/updates/records.hpp"
#include "app/workspaces/records.hpp"
#include "crypto/bytes.hpp"
#include "zolt_client/net/gif.hpp"
#include "zolt_client/records/message/conv_prefs.hpp"
#include "zolt_client/records/message/conversation.hpp"
#include "zolt_client/records/message/message.hpp"
#include "zolt_client/records/payload/presence.hpp"
#include "zolt_client/records/rich/receipts.hpp"
#include "zolt_client/records/team/asks.hpp"
#include "zolt_client/records/team/log_store.hpp"
#include "zolt_client/records/team/people.hpp"
#include "zolt_client/records/team/roles.hpp"
#include "zolt_client/records/team/settings.hpp"
#include "zolt_client/records/workspace/prefs.hpp"
#include "zolt_client/records/workspace/task_tree.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/team/view.hpp"

namespace app::commands {

/* ---------- rec/commands.cpp: call recordings ---------- */

struct RecStartArgs {
  std::string call, mime;
  static constexpr auto keys() {
    return std::tuple{key("call", &RecStartArgs::call), key("mime", &RecStartArgs::mime)};
  }
};
// Tells the call first, then opens the encrypted file: {token, mime, events}.
[[nodiscard]] Result<JsonText> call_rec_start(const Call&, RecStartArgs&);
// One piece of the media recorder's output, as raw bytes with the token in "x-rec-token".
[[nodiscard]] Result<Null> call_rec_chunk(const Call&, NoArgs&);
struct RecTokenArgs {
  std::string token;
  static constexpr auto keys() { return std::tuple{key("token", &RecTokenArgs::token)}; }
};
// The recording's size in bytes.
[[nodiscard]] Result<JsonText> call_rec_finish(const Call&, RecTokenArgs&);
// Never fails.
[[nodiscard]] Result<Null> call_rec_cancel(const Call&, RecTokenArgs&);
struct RecSaveArgs {
  std::string token, name;
  static constexpr auto keys() {
    return std::tuple{key("token", &RecSaveArgs::token), key("name", &RecSaveArgs::name)};
  }
};
// "Saved to {}" with the chosen path, or null when the person cancels the dialog.
[[nodiscard]] Result<JsonText> call_rec_save(const Call&, RecSaveArgs&);

}  // namespace app::commands

namespace app::rec {

// These commands as the catalogue lists them.
std::span<const Declared> page_commands();

}  // namespace app::rec
