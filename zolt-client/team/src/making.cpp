#include "zolt_client/team/making.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "team_target.hpp"
#include "zolt_client/base/client_record.hpp"
#include "zolt_client/records/payload/payload.hpp"
#include "zolt_client/send/kept_ops.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/team/channel_jobs.hpp"
#include "zolt_client/team/directory.hpp"
#include "zolt_client/team/log_exchange.hpp"
#include "zolt_client/team/meta.hpp"
#include "zolt_client/team_log/workspace.hpp"

namespace zolt_client::team {

namespace {

// Channel id to its workspace id.
constexpr ClientRecord<std::map<std::string, std::string>> kMakingRecord("making", kTeamTarget,
                                                                         "channels being made");

// Whether the group holds a device of another account.
bool welcomed_others(const State& state, const MlsConversation& group) {
  const std::string own = state.my_user_id();
  for (const auto& m : group.members())
    if (user_id_or_empty(m) != own) return true;
  return false;
}

void forget_lone(State& state, const net::Client& api, const std::string& id) {
  if (auto group = load_group(state, id)) {
    if (auto told = post_to_conversation(state, api, **group, Payload{Payload::Leave{}}.serialize()); !told)
      log::warn(kTeamTarget, "team: leaving a channel cut short: " + told.error().to_string());
    (void)state.mls->forget_conversation(**group);
    forget_handshakes(state, id);
  }
  state.conversations.erase(id);
  state.messages.remove_list(id);
}

// Workspace id to the accounts to welcome once it is whole.
constexpr ClientRecord<std::map<std::string, std::vector<std::string>>> kMakingWorkspacesRecord(
    "making.workspaces", kTeamTarget, "workspaces being made");

// Workspaces being made that were whole (their log, "general", the settings) when their creation
// ended here with the welcome of their people waiting for the server's answer, as an earlier
// version kept them: read only, so such a welcome is carried on.
constexpr ClientRecord<std::vector<std::string>> kWholeWorkspacesRecord("making.whole", kTeamTarget,
                                                                        "workspaces being made");

bool made_whole(const State& state, const std::string& team) {
  if (!kWholeWorkspacesRecord.stored(state.mls.get())) return false;
  const auto whole = kWholeWorkspacesRecord.read_or_empty(state.mls.get());
  return std::find(whole.begin(), whole.end(), team) != whole.end();
}

// The workspaces and channels whose creation runs in this process: it lets go of the lock (at
// its network waits, and a workspace's between its steps), and the round leaves a creation alone
// meanwhile. After a restart none is here.
struct MakingHere {
  std::mutex lock;
  std::set<std::string> ids;
};
MakingHere& making_here() {
  static MakingHere here;
  return here;
}
bool made_here(const std::string& id) {
  std::lock_guard lock(making_here().lock);
  return making_here().ids.contains(id);
}
void making_here_starts(const std::string& id) {
  std::lock_guard lock(making_here().lock);
  making_here().ids.insert(id);
}
void making_here_ends(const std::string& id) {
  std::lock_guard lock(making_here().lock);
  making_here().ids.erase(id);
}

}  // namespace

void mark_making_workspace(State& state, const std::string& team, const std::vector<std::string>& accounts) {
  making_here_starts(team);
  auto making = kMakingWorkspacesRecord.read_or_empty(state.mls.get());
  making.insert_or_assign(team, accounts);
  kMakingWorkspacesRecord.write(state.mls.get(), making);
}

void clear_making_workspace(State& state, const std::string& team) {
  if (made_whole(state, team)) {
    auto whole = kWholeWorkspacesRecord.read_or_empty(state.mls.get());
    std::erase(whole, team);
    kWholeWorkspacesRecord.write(state.mls.get(), whole);
  }
  auto making = kMakingWorkspacesRecord.read_or_empty(state.mls.get());
  if (making.erase(team) == 0) return;
  kMakingWorkspacesRecord.write(state.mls.get(), making);
}

void done_making_workspace(const std::string& team) {
  making_here_ends(team);
}

void settle_cut_workspaces(State& state, const net::Client& api, std::vector<ClientEvent>& events) {
  const auto making = kMakingWorkspacesRecord.read_or_empty(state.mls.get());
  if (making.empty()) return;
  for (const auto& [team, accounts] : making) {
    if (made_here(team)) continue;
    // The round does not wait for a sender of the workspace: a later round settles it.
    ConversationTurn turn(state, team);
    if (!turn.take_if_free()) continue;
    auto group = load_group(state, team);
    if (group && has_unsent_handshakes(state, **group)) continue;
    // Whole before anyone was welcomed (a creation kept so by an earlier version): its welcome is
    // carried on as a kept operation.
    const bool whole = group && (welcomed_others(state, **group) || made_whole(state, team));
    group = {};
    if (whole) {
      KeptOp op = new_op("workspace", {}, team);
      op.people = accounts;
      keep_op(state, op);
      clear_making_workspace(state, team);
    } else {
      log::warn(kTeamTarget, "team: forgetting a workspace whose creation was cut short");
      std::vector<std::string> channels;
      for (const auto& [id, c] : state.conversations)
        if (c.team == team) channels.push_back(id);
      for (const auto& id : channels) {
        forget_lone(state, api, id);
        events.push_back(ClientEvent{ClientEvent::Removed{id}});
      }
      forget_lone(state, api, team);
      state.teams.log.logs.erase(team);
      state.teams.log.audit.erase(team);
      log_flows::forget_unsent(state, team);
      clear_making_workspace(state, team);
      events.push_back(ClientEvent{ClientEvent::Removed{team}});
    }
    events.push_back(ClientEvent{ClientEvent::Team{team}});
  }
  if (auto saved = state.save(); !saved) log::warn(kTeamTarget, "team: save: " + saved.error().to_string());
}

void mark_making(State& state, const std::string& channel, const std::string& team) {
  making_here_starts(channel);
  auto making = kMakingRecord.read_or_empty(state.mls.get());
  making.insert_or_assign(channel, team);
  kMakingRecord.write(state.mls.get(), making);
}

void clear_making(State& state, const std::string& channel) {
  auto making = kMakingRecord.read_or_empty(state.mls.get());
  if (making.erase(channel) == 0) return;
  kMakingRecord.write(state.mls.get(), making);
}

void done_making(const std::string& channel) {
  making_here_ends(channel);
}

bool making_now(const std::string& id) {
  return made_here(id);
}

void settle_cut_creations(State& state, const net::Client& api, std::vector<ClientEvent>& events) {
  const auto making = kMakingRecord.read_or_empty(state.mls.get());
  if (making.empty()) return;
  // A creation still running here keeps its mark: it ends it itself.
  std::map<std::string, std::string> running;
  for (const auto& [channel, team] : making) {
    if (made_here(channel)) {
      running.insert_or_assign(channel, team);
      continue;
    }
    auto group = load_group(state, channel);
    const bool keep = group && welcomed_others(state, **group);
    group = {};
    if (!keep) {
      log::warn(kTeamTarget, "team: forgetting a channel whose creation was cut short");
      forget_lone(state, api, channel);
      events.push_back(ClientEvent{ClientEvent::Removed{channel}});
    }
    events.push_back(ClientEvent{ClientEvent::Team{team}});
  }
  if (running.size() == making.size()) return;
  kMakingRecord.write(state.mls.get(), running);
  if (auto saved = state.save(); !saved) log::warn(kTeamTarget, "team: save: " + saved.error().to_string());
}

}  // namespace zolt_client::team
