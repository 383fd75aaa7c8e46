#include "zolt_client/team/recovery.hpp"

#include <algorithm>
#include <expected>
#include <optional>
#include <set>
#include <string>

#include "team_target.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_client/send/keys.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/governance.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/state_ops/changes.hpp"
#include "zolt_client/team/meta.hpp"
#include "zolt_client/team_log/rules.hpp"
#include "zolt_client/team_log/workspace.hpp"

namespace zolt_client::team::log_flows {

// The log's own names, as inside its namespace.
using namespace zolt_client::team_log;

namespace {

std::set<std::string> accounts_of(const std::vector<std::string>& identities) {
  std::set<std::string> out;
  for (const auto& m : identities)
    if (auto a = user_id_or_empty(m); !a.empty()) out.insert(std::move(a));
  return out;
}

// An entry of `re_add` is an account that must have a device in the group again, or the identity
// of a device removed without right from an account that kept another one: that device itself
// must be back, or the account's presence would pass for a repair that never happened.
bool is_device_entry(const std::string& entry) {
  return !user_id_or_empty(entry).empty();
}

bool present(const std::string& entry, const std::set<std::string>& members,
             const std::set<std::string>& accounts) {
  return is_device_entry(entry) ? members.contains(entry) : accounts.contains(entry);
}

bool finished(const Recover& job, const std::vector<std::string>& members) {
  const std::set<std::string> ids(members.begin(), members.end());
  const auto accounts = accounts_of(members);
  return std::all_of(job.re_add.begin(), job.re_add.end(),
                     [&](const auto& e) { return present(e, ids, accounts); }) &&
         std::none_of(members.begin(), members.end(), [&](const auto& m) { return job.drop.contains(m); });
}

// Steps 1 to 4 of the completion test: closes a finished job. Whether a job is left.
bool close_if_finished(State& state, std::string_view conversation, std::string_view team,
                       const std::vector<std::string>& members, std::vector<ClientEvent>& events) {
  auto& jobs = state.teams.log.recover;
  auto it = jobs.find(std::string(conversation));
  if (it == jobs.end()) return false;
  if (!finished(it->second, members)) return true;
  const std::string offender = it->second.offender;
  jobs.erase(it);
  push_system_line(state, conversation, "Restored after an unauthorised change", now_ms());
  push_audit(state, team, conversation, state.my_user_id(), "recovered", "undid " + offender + "'s change");
  events.push_back(ClientEvent{event::Settings{std::string(conversation)}});
  return false;
}

// Adds back the accounts of `missing` whose devices are outside the group.
std::expected<void, Error> recover(State& state, const net::Client& api, std::string_view conversation,
                                   MlsConversation& group, const std::vector<std::string>& missing) {
  std::vector<ClaimedPackage> claims;
  for (const auto& account : missing) {
    auto claimed = claim_key_packages(state, api, account);
    if (!claimed) return std::unexpected(std::move(claimed.error()));
    for (auto& c : *claimed) claims.push_back(std::move(c));
  }
  // The claims may have let others in (network_wait.hpp): the commit is made on the group as it
  // stands now, not on what this handle read before.
  if (releases_at_network(state))
    if (auto again = group.reload(); !again)
      return std::unexpected(Error::from_core_text(std::move(again.error())));
  auto [packages, fresh] = new_devices(claims, group.members());
  if (packages.empty()) return {};
  const std::vector<std::string> to = recipients(state, group);
  auto commit = group.add_members(packages);
  if (!commit) return std::unexpected(Error::from_core_text(std::move(commit.error())));
  // A commit whose answer is lost keeps its Welcome behind it, so the returning devices still get
  // it once the resent commit is merged.
  auto sent = send_handshake(state, api, group, to, *commit, fresh);
  if (!sent && group.epoch() <= commit->epoch) return sent;  // not merged
  state.refresh_members(conversation, group);
  // The returning members learn the conversation's details; a failure here changes nothing.
  (void)team::workspace_mode::announce_meta(state, api, conversation);
  return sent;
}

void count_failure(State& state, std::string_view conversation, const Error& error) {
  log::warn(kTeamTarget, "recovery in " + std::string(conversation) + ": " + error.to_string());
  auto& jobs = state.teams.log.recover;
  auto it = jobs.find(std::string(conversation));
  if (it == jobs.end()) return;
  ++it->second.tries;
  it->second.due =
      now_ms() + (error.kind() == Error::Kind::Conflict ? recovery_conflict_retry_ms : recovery_retry_ms);
  if (it->second.tries >= max_recovery_tries) jobs.erase(it);
}

}  // namespace

std::vector<ClientEvent> undo(State& state, const net::Client& api, std::string_view conversation,
                              std::string_view team, const MlsConversation& group) {
  std::vector<ClientEvent> events;
  if (!close_if_finished(state, conversation, team, group.members(), events)) return events;
  if (now_ms() < state.teams.log.recover.at(std::string(conversation)).due) return events;
  return recover_step(state, api, conversation);
}

std::vector<ClientEvent> recover_step(State& state, const net::Client& api, std::string_view conversation) {
  const std::string id(conversation);
  auto& jobs = state.teams.log.recover;
  auto found = jobs.find(id);
  if (found == jobs.end()) return {};
  const Recover job = found->second;
  // The round does not wait for a sender of the conversation: the job waits for a later round.
  ConversationTurn turn(state, id);
  if (!turn.take_if_free()) return {};

  auto loaded = load_group(state, id);
  if (!loaded || !(*loaded)->active()) {
    jobs.erase(id);
    return {};
  }
  MlsConversation& group = **loaded;

  std::vector<std::string> drop;
  for (const auto& m : group.members())
    if (job.drop.contains(m)) drop.push_back(m);
  if (!drop.empty()) {
    const std::vector<std::string> to = recipients(state, group);
    auto commit = group.remove_members(drop);
    std::expected<void, Error> removed;
    if (!commit)
      removed = std::unexpected(Error::from_core_text(std::move(commit.error())));
    else
      removed = send_handshake(state, api, group, to, *commit);
    state.refresh_members(id, group);
    if (!removed) {
      count_failure(state, id, removed.error());
      return {};
    }
  }

  // The accounts to fetch devices for: those with no device left, and those of removed devices
  // still outside the group; ascending, each once.
  const std::vector<std::string> now = group.members();
  const std::set<std::string> ids(now.begin(), now.end());
  const auto accounts = accounts_of(now);
  std::set<std::string> wanted;
  for (const auto& e : job.re_add)
    if (!present(e, ids, accounts)) wanted.insert(is_device_entry(e) ? user_id_or_empty(e) : e);
  const std::vector<std::string> missing(wanted.begin(), wanted.end());
  if (!missing.empty()) {
    if (auto added = recover(state, api, id, group, missing); !added) {
      count_failure(state, id, added.error());
      return {};
    }
  }

  const state::Governed governed = state::team_of_conversation(state, id);
  const std::string team = governed.kind == state::Governed::Kind::none ? id : governed.team;
  std::vector<ClientEvent> events;
  std::vector<std::string> stored;
  if (auto c = state.conversations.find(id); c != state.conversations.end()) stored = c->second.members;
  events.push_back(ClientEvent{event::Members{id, std::move(stored)}});
  if (close_if_finished(state, id, team, group.members(), events)) {
    // Looked up again: the sends let others in.
    if (auto left = jobs.find(id); left != jobs.end()) {
      ++left->second.tries;
      left->second.due = now_ms() + recovery_retry_ms;
      if (left->second.tries >= max_recovery_tries) jobs.erase(left);
    }
  }
  return events;
}

std::vector<ClientEvent> run_due_recoveries(State& state, const net::Client& api, std::uint64_t now) {
  std::vector<std::string> due;
  for (const auto& [id, job] : state.teams.log.recover)
    if (job.due <= now) due.push_back(id);
  std::vector<ClientEvent> events;
  for (const auto& id : due) {
    auto got = recover_step(state, api, id);
    events.insert(events.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
  }
  return events;
}

}  // namespace zolt_client::team::log_flows
