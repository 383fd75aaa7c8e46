#pragma once
// What the rich page changes of this account's own things: the receipt settings and saved
// messages, alike on all its devices (each change goes to the others as an own-device sync
// record, which leaves without the lock once the change is on disk), the own profile picture, a
// reaction, and a message deleted from this device alone. Each runs with the client-state lock
// held and makes its change durable before it answers.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/bytes.hpp"
#include "zolt_client/base/error.hpp"
#include "zolt_client/net/request.hpp"
#include "zolt_client/state/fwd.hpp"

namespace zolt_client::rich_send {

// The account's receipt settings, stamped anew past the held stamp; the read marks go where
// reads are now off; the other own devices are told.
[[nodiscard]] std::expected<void, Error> set_receipts(State& state, const net::Client& api, bool delivered,
                                                      bool read);

// One conversation's receipt settings, each null where the account's applies; with both null
// nothing of the conversation's own is left. "not found" for a conversation this device does not
// have.
[[nodiscard]] std::expected<void, Error> set_conversation_receipts(State& state, const net::Client& api,
                                                                   const std::string& conversation,
                                                                   std::optional<bool> delivered,
                                                                   std::optional<bool> read);

// A copy of the message among the saved ones (its file already here), told to the other own
// devices.
[[nodiscard]] std::expected<void, Error> keep_saved(State& state, const net::Client& api,
                                                    const std::string& conversation, const std::string& id);

// The saved copy removed with its file, told to the other own devices; an id not saved changes
// nothing.
[[nodiscard]] std::expected<void, Error> drop_saved(State& state, const net::Client& api,
                                                    const std::string& id);

// The own picture (none removes it), stamped now; the sync round's profile step announces it.
// A picture must be a JPEG, PNG or WebP of at most `Avatar::max_bytes`.
[[nodiscard]] std::expected<void, Error> set_own_picture(State& state,
                                                         const std::optional<crypto::Bytes>& picture);

// The picture the home server held for this account, handed over once (also when the save
// fails): its base64 text, or nothing.
std::optional<std::string> take_home_picture(State& state);

// The own reaction to a message (none takes it back), kept here first; its payload leaves in the
// conversation's turn, without the lock at its network wait.
[[nodiscard]] std::expected<void, Error> react(State& state, const net::Client& api,
                                               const std::string& conversation, const std::string& id,
                                               const std::optional<std::string>& emoji);

// The message removed from this device only, with its file once no other message holds it.
[[nodiscard]] std::expected<void, Error> delete_local(State& state, const std::string& conversation,
                                                      const std::string& id);

}  // namespace zolt_client::rich_send
