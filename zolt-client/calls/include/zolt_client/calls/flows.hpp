#pragma once
// What this device does to a call on its own initiative: placing, answering, declining, hanging
// up, one ring-expiry pass, and the reads of the call screen (the list, the media keys). Each takes
// the signed-in device's handles and holds the client-state lock, but for its network waits: what
// it posts goes in its conversation's turn, a commit at work there answered first.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "zolt_client/base/error.hpp"
#include "zolt_client/records/payload/calls.hpp"
#include "zolt_client/records/payload/events.hpp"
#include "zolt_client/state/client.hpp"

namespace zolt_client::calls {

// A placed or answered call: what the page needs to join the conference room.
struct Join {
  CallRecord call;
  std::string url;    // the conference server
  std::string token;  // its access token
  std::string pid;    // this device's participant id
  CallKeys keys;
};

[[nodiscard]] std::expected<Join, Error> start(const state::ClientHandle& session,
                                               std::string_view conversation, bool video);
[[nodiscard]] std::expected<Join, Error> accept(const state::ClientHandle& session, std::string_view call);
// Empty when the call is unknown or already ended (nothing sent, nothing saved).
[[nodiscard]] std::expected<std::vector<ClientEvent>, Error> hangup(const state::ClientHandle& session,
                                                                    std::string_view call);
[[nodiscard]] std::expected<std::vector<ClientEvent>, Error> decline(const state::ClientHandle& session,
                                                                     std::string_view call);
// One ring-expiry pass: rings past their time end "missed", unanswered outgoing calls send their
// hang-up and end "no_answer"; one save when anything ended. Never fails (failures are logged).
// An outgoing call whose conversation another sender is at work in is left for a later pass.
std::vector<ClientEvent> tick(const state::ClientHandle& session);
// The same pass for a caller that holds the client-state lock already.
std::vector<ClientEvent> tick_locked(State& state, const net::Client& api);

// Every call of the table, in its order.
std::vector<CallRecord> list(const state::ClientHandle& session);
// Whether the table holds the call in a state other than ended.
bool is_live(const state::ClientHandle& session, std::string_view call);
// The media keys of a call for the page's pids; notices here that the call is over for this device
// (its end saved, no event: the failure tells the page).
[[nodiscard]] std::expected<CallKeys, Error> keys(const state::ClientHandle& session, std::string_view call,
                                                  const std::vector<std::string>& pids);

}  // namespace zolt_client::calls
