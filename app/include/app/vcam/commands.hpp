// The virtual-camera setting's commands: their argument records and bodies, by the file that holds them,
// and their table for the catalogue. A body gets its record already read; how it runs follows from what
// else it takes: nothing (alone), the session (its client operations lock for themselves) or `Locked` (the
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

/* ---------- vcam/commands.cpp: the virtual-camera setting ---------- */

// {supported, on, applied, sources}
[[nodiscard]] Result<JsonText> calls_vcam(const Call&, NoArgs&);
struct SetVcamArgs {
  bool on = false, restart = false;
  static constexpr auto keys() {
    return std::tuple{key("on", &SetVcamArgs::on), key("restart", &SetVcamArgs::restart)};
  }
};
[[nodiscard]] Result<JsonText> calls_set_vcam(const Call&, SetVcamArgs&);

}  // namespace app::commands

namespace app::vcam {

// These commands as the catalogue lists them.
std::span<const Declared> page_commands();

}  // namespace app::vcam
