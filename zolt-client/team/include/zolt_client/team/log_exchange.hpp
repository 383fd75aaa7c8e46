#pragma once
// The signed workspace log travelling through the workspace group: a new record kept and posted
// alone (and posted again until the server has it), received log messages verified and merged,
// whole logs sent and asked for. The caller holds the client-state lock for the whole operation,
// network sends included, except where a function takes the handle and locks for itself.

#include <expected>
#include <jsonrec/generic.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zolt_client/base/error.hpp"
#include "zolt_client/records/payload/events.hpp"
#include "zolt_client/records/team/op.hpp"
#include "zolt_client/state/fwd.hpp"
#include "zolt_client/state/received.hpp"

namespace zolt_client::team::log_flows {

// What became of a new record: kept on this device in every case (stored, folded into the log,
// imposed on the workspace's conversations, saved, and marked as not yet sent until the server
// has it); `sent` when its post went through at once.
struct Appended {
  std::string id;
  bool sent = false;
  std::optional<Error> not_sent;  // why it was not, when it was not
};

// Builds, signs and keeps a record of `op` on the log's head, as `Appended` says; no network.
// Permissions are the caller's (`validate`). Fails before anything changed (too big, log full),
// or with the save's error (the record is then held in memory, marked, for the next save).
[[nodiscard]] std::expected<std::string, Error> keep(State& state, const std::string& team, const Op& op);

// `keep`, then every record of the workspace not yet sent posted to the group with the lock the
// caller holds. A post that fails leaves them marked for the round's workspace step to post again
// (a warning), so only the keeping fails the call.
[[nodiscard]] std::expected<Appended, Error> append(State& state, const net::Client& api,
                                                    const std::string& team, const Op& op);

// The ids of this device's records of the workspace that the server does not hold yet, oldest
// first.
std::vector<std::string> unsent(const State& state, std::string_view team);
// The workspaces holding such records.
std::vector<std::string> teams_with_unsent(const State& state);
// Drops the marks of a workspace this device no longer sends to.
void forget_unsent(State& state, std::string_view team);

// Posts the workspace's records not yet sent, under the caller's lock; those the server took are
// no longer marked, and the state is saved. A record no longer held (it lost a race and was made
// anew, or the workspace's log is gone) is no longer marked either.
[[nodiscard]] std::expected<void, Error> post_unsent(State& state, const net::Client& api,
                                                     const std::string& team);

// How a sender comes to the workspace group's turn: waiting for the earlier senders, or only
// when nobody is ahead (the round does not wait for a sender).
enum class TurnWait { wait, if_free };

// The same without the lock held by the caller, in the workspace group's turn: the records are
// encrypted for the group and the state saved under the lock, sent with it released, and the
// server's answer recorded under it again. Nothing goes while the group still holds a commit to
// send again (the round sends it, then the records). With `if_free` and another sender at work,
// nothing goes now: that sender or a later round sends them.
[[nodiscard]] std::expected<void, Error> post_unsent(const state::ClientHandle& client,
                                                     const std::string& team,
                                                     TurnWait turn_wait = TurnWait::wait);

// Sync-round step without the lock: each workspace's records not yet sent posted again as the
// handle's `post_unsent` does, a workspace this device is no longer in forgotten (nobody is left
// to send them to). A `team` event for each workspace whose count changed; failures are warnings.
std::vector<ClientEvent> resend_unsent(const state::ClientHandle& client);

// A log message that arrived in a workspace's conversation from the sending account. Fails only
// for a request (`want`) from another account in a conversation whose id is not even-length hex.
[[nodiscard]] std::expected<std::vector<ClientEvent>, Error> receive(const Received& in,
                                                                     const net::Client& api,
                                                                     const std::vector<nlohmann::json>& recs,
                                                                     bool want);

// Posts the whole chain into the workspace group, 400 records a message.
[[nodiscard]] std::expected<void, Error> send_logs(State& state, const net::Client& api,
                                                   const std::string& team);

// Asks the workspace group for the log, at most once a minute per workspace; never fails.
void request_log(State& state, const net::Client& api, const std::string& team);

}  // namespace zolt_client::team::log_flows
