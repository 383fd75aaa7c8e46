// The push-registration commands: their argument records and bodies, by the file that holds them, and
// their table for the catalogue. A body gets its record already read; how it runs follows from what else
// it takes: nothing (alone), the session (its client operations lock for themselves) or `Locked` (the
// session with the client-state lock held). It answers its result or the failure.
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

/* ---------- push/commands.cpp: push registration ---------- */
// The push status; never fails.
[[nodiscard]] Result<push::PushStatus> push_status(const Call&, NoArgs&);
struct RegisterPushArgs {
  std::string provider, target;
  static constexpr auto keys() {
    return std::tuple{key("provider", &RegisterPushArgs::provider), key("target", &RegisterPushArgs::target)};
  }
};
// Registers a push target ("fcm" or "unifiedpush", the target trimmed) with the server.
[[nodiscard]] Result<Null> register_push(const Call&, RegisterPushArgs&);
// Drops this device's registration; the push state then waits.
[[nodiscard]] Result<Null> unregister_push(const Call&, Session&, NoArgs&);
struct PushSelectArgs {
  std::string mode;
  static constexpr auto keys() { return std::tuple{key("mode", &PushSelectArgs::mode)}; }
};
// A phone's provider choice: always fails here.
[[nodiscard]] Result<Null> push_select(const Call&, PushSelectArgs&);
struct PushNotificationsArgs {
  std::string action;
  static constexpr auto keys() { return std::tuple{key("action", &PushNotificationsArgs::action)}; }
};
// A phone's notification permission: always fails here.
[[nodiscard]] Result<Null> push_notifications(const Call&, PushNotificationsArgs&);

}  // namespace app::commands

namespace app::push {

// These commands as the catalogue lists them.
std::span<const Declared> page_commands();

}  // namespace app::push
