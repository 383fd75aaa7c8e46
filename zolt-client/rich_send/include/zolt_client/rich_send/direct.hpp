#pragma once
// Payloads for chosen member devices of a conversation rather than all of them, and the
// own-device sync records that carry personal settings to the account's other devices.

#include <cstdint>
#include <expected>
#include <jsonrec/generic.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bytes.hpp"
#include "zolt_client/base/error.hpp"
#include "zolt_client/base/mls.hpp"
#include "zolt_client/net/request.hpp"
#include "zolt_client/state/state.hpp"

namespace zolt_client::rich_send {

// Whether a partial send may go to every member once enough of them went to only some.
enum class Widen { when_due, never };

// Encrypts the payload in the group, saves, and delivers it to `recipients`. Partial sends are
// counted per conversation; the 201st in a row goes to all other member devices (reset to 0)
// unless `widen` is never. Records meant for this account alone pass never: they hold the
// account's own saved messages and file keys.
[[nodiscard]] std::expected<void, Error> send_direct(State& state, const net::Client& api,
                                                     std::vector<std::string> recipients,
                                                     const std::string& conversation, MlsConversation& group,
                                                     crypto::ByteView payload, Widen widen = Widen::when_due);

// The group's member devices of this account other than this device, in member order.
std::vector<std::string> own_sync_recipients(const State& state, const MlsConversation& group);

// Sends one own-device sync record ("later", "conv_forget", "ws_prefs", "conv_prefs", "receipts",
// "read", "saved_add", "saved_del") through the first candidate conversation (the given one, then
// the active ones by id) whose group holds another device of this account. Never fails its
// caller: with no such device nothing is sent, and a failed send is logged. It is sent in the
// conversation's turn: the named one waits for its senders, another one busy with a sender is
// passed over.
void own_device_sync(State& state, const net::Client& api, std::string_view kind, nlohmann::json data,
                     std::optional<std::string_view> conversation = std::nullopt);

}  // namespace zolt_client::rich_send
