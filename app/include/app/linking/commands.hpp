// The device-linking commands, on the device that has the account and on the new one: their argument
// records and bodies, by the file that holds them, and their table for the catalogue. A body gets its
// record already read; how it runs follows from what else it takes: nothing (alone), the session (its
// client operations lock for themselves) or `Locked` (the session with the client-state lock held). It
// answers its result or the failure.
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

/* ---------- linking/commands.cpp: device linking, on the device that has the account and on the new one
 * ---------- */

[[nodiscard]] Result<LinkOfferView> link_offer(const Call&, Session&, NoArgs&);
Result<std::optional<LinkPoll>> link_poll(const Call&, Locked&, NoArgs&);

struct LinkConfirmArgs {
  std::string device, code;
  static constexpr auto keys() {
    return std::tuple{key("device", &LinkConfirmArgs::device), key("code", &LinkConfirmArgs::code)};
  }
};
[[nodiscard]] Result<Null> link_confirm(const Call&, Session&, LinkConfirmArgs&);
Result<Null> link_cancel(const Call&, Session&, NoArgs&);

struct LinkAcceptArgs {
  std::string qr;
  static constexpr auto keys() { return std::tuple{key("qr", &LinkAcceptArgs::qr)}; }
};
[[nodiscard]] Result<std::string> link_accept(const Call&, Locked&, LinkAcceptArgs&);
Result<LinkFinish> link_finish(const Call&, Locked&, NoArgs&);
// The devices the account has besides this one, as the messaging server lists them.
[[nodiscard]] Result<std::vector<std::string>> link_devices(const Call&, Session&, NoArgs&);

}  // namespace app::commands

namespace app::linking {

// These commands as the catalogue lists them.
std::span<const Declared> page_commands();

}  // namespace app::linking
