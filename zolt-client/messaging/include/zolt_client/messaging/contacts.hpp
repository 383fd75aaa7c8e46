#pragma once
// What this account decides about a contact: verified or not, and a change of its keys accepted
// or refused. Each changes the stored contact and saves, under the caller's client-state lock;
// "not found" for an account that is no contact.

#include <expected>
#include <string_view>
#include <vector>

#include "zolt_client/base/error.hpp"
#include "zolt_client/records/payload/events.hpp"
#include "zolt_client/state/fwd.hpp"

namespace zolt_client::inline messaging {

[[nodiscard]] std::expected<void, Error> set_verified(State& state, std::string_view account, bool verified);

// The new keys adopted (the contact is no longer verified) and saved, then what the contact sent
// meanwhile applied at last, the lock let go at its network waits: its events, for the page once
// the lock is released.
[[nodiscard]] std::expected<std::vector<ClientEvent>, Error> accept_key_change(State& state,
                                                                               const net::Client& api,
                                                                               std::string_view account);

// What the contact sent under the changed keys is dropped unread, and so is what those devices
// send under them later. The pins stay as they are, so the change still shows and may still be
// accepted; the account's other devices, and a device that shows yet another key, are asked about
// as usual.
[[nodiscard]] std::expected<void, Error> refuse_key_change(State& state, std::string_view account);

}  // namespace zolt_client::inline messaging
