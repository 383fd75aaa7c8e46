#pragma once
// The signed workspace log travelling through the workspace group: a new record posted alone,
// received log messages verified and merged, whole logs sent and asked for. The caller holds the
// client-state lock for the whole operation, network sends included.

#include <expected>
#include <jsonrec/generic.hpp>
#include <string>
#include <vector>

#include "zolt_client/base/error.hpp"
#include "zolt_client/records/payload/events.hpp"
#include "zolt_client/records/team/op.hpp"
#include "zolt_client/state/fwd.hpp"
#include "zolt_client/state/received.hpp"

namespace zolt_client::team::log_flows {

// Builds, signs and stores a record of `op` on the log's head, re-folds, imposes the state on the
// workspace's conversations, posts the record to the workspace group and saves. Permissions are
// the caller's (`validate`). A failure after the record is stored leaves it in the log.
std::expected<void, Error> append(State& state, const net::Client& api, const std::string& team,
                                  const Op& op);

// A log message that arrived in a workspace's conversation from the sending account. Fails only
// for a request (`want`) from another account in a conversation whose id is not even-length hex.
std::expected<std::vector<ClientEvent>, Error> receive(const Received& in, const net::Client& api,
                                                       const std::vector<nlohmann::json>& recs, bool want);

// Posts the whole chain into the workspace group, 400 records a message.
std::expected<void, Error> send_logs(State& state, const net::Client& api, const std::string& team);

// Asks the workspace group for the log, at most once a minute per workspace; never fails.
void request_log(State& state, const net::Client& api, const std::string& team);

}  // namespace zolt_client::team::log_flows

// Last, so that the module paths see every declaration above.
#include "zolt_client/team/paths.hpp"
