#pragma once
// Call signals: small records inside the conversation's group, sent to every member device like
// any other payload, and applied here to the calls table when they arrive.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "zolt_client/base/error.hpp"
#include "zolt_client/base/mls.hpp"
#include "zolt_client/net/request.hpp"
#include "zolt_client/records/payload/calls.hpp"
#include "zolt_client/records/payload/events.hpp"
#include "zolt_client/records/payload/payload.hpp"
#include "zolt_client/state/fwd.hpp"

namespace zolt_client::calls {

// Exactly `length` characters, each 0-9 or a-f.
bool is_hex_id(std::string_view text, std::size_t length);
// Key changed for the first member account (in member order) with a pinned device whose key
// changed and was not accepted.
[[nodiscard]] std::expected<void, Error> check_member_keys(const State& state, const MlsConversation& group);
// The key guard, then the `call` payload posted to the conversation (saved as part of posting).
[[nodiscard]] std::expected<void, Error> send_signal(State& state, const net::Client& api,
                                                     MlsConversation& group, const Signal& signal);
// Applies a signal from `sender` (the authenticated member identity); the events for the page.
// The caller saves afterwards. With `posts_later`, what the signal asks this device to post (a
// ring answered busy, the stop notice of a recording a newcomer's app cannot show) is put there
// instead of being sent, for the caller to post once the conversation's turn is free.
[[nodiscard]] std::expected<std::vector<ClientEvent>, Error> handle_signal(
    State& state, const net::Client& api, std::string_view conversation, MlsConversation& group,
    const std::string& sender, const Signal& signal, std::vector<Payload>* posts_later = nullptr);

}  // namespace zolt_client::calls
