// What the rest of the client asks of a workspace's log through the client state, beside the
// lookups of `team/governance.hpp`: the audit view and the log's hold on the conversations it
// governs. The caller holds the client-state lock; nothing here saves the state or fails towards
// its caller, except `ensure_allowed`.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zolt_client/base/error.hpp"
#include "zolt_client/records/payload/events.hpp"
#include "zolt_client/records/team/log_store.hpp"
#include "zolt_client/state/fwd.hpp"
#include "zolt_client/state/governance.hpp"

namespace zolt_client::team_log {

// Imposes the log's name, topic and channel flags on the stored conversations it governs.
void sync_conversations(State& state, const std::string& team);
// The chain's operations and the stored trail, by `ts` (stable: log entries first on a tie).
std::vector<AuditEntry> audit(const State& state, const std::string& team);

// Whether `my_device` repairs an unauthorised membership change at once: it comes first among
// `members` (sorted device identities) whose account is not `offender`, ordered by the
// account's role (owner first; member when `st` is null or holds no entry) and then identity.
bool is_first_fixer(const LogState* st, const std::vector<std::string>& members, const std::string& offender,
                    const std::string& my_device);

// Nothing when `allowed`, else the security error carrying `refusal`.
[[nodiscard]] std::expected<void, Error> ensure_allowed(bool allowed, const std::string& refusal);

// "member_added" / "member_removed" audit entries by this device's account for a conversation
// that a governed workspace holds ("{} left" for a removed account that announced its leaving
// there); nothing otherwise.
void audit_member_changes(State& state, const std::string& conversation,
                          const std::vector<std::string>& added, const std::vector<std::string>& removed);

}  // namespace zolt_client::team_log
