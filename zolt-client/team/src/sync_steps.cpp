#include "zolt_client/team/sync_steps.hpp"

#include <algorithm>

#include "team_target.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/team/access.hpp"
#include "zolt_client/team/channel_jobs.hpp"
#include "zolt_client/team/departed.hpp"
#include "zolt_client/team/directory.hpp"
#include "zolt_client/team/log_exchange.hpp"
#include "zolt_client/team/making.hpp"
#include "zolt_client/team/operations.hpp"
#include "zolt_client/team/recovery.hpp"

namespace zolt_client::team {

namespace {

bool is_first(const State& state, const MlsConversation& group) {
  const auto members = group.members();
  return !members.empty() && members.front() == state.device_id;
}

bool active(const State& state, const std::string& id) {
  auto it = state.conversations.find(id);
  return it != state.conversations.end() && it->second.active;
}

}  // namespace

void sync_step(State& state, const net::Client& api, std::vector<ClientEvent>& events) {
  settle_cut_creations(state, api, events);
  settle_cut_workspaces(state, api, events);
  // Changes of members merged since, by whichever send got their commit through.
  bool changed = audit_merged(state);
  for (const auto& team : team_groups(state)) {
    auto group = load_group(state, team);
    if (!group) continue;
    // Looked up each time: an earlier workspace's post let others in.
    auto w = state.conversations.find(team);
    if (w == state.conversations.end()) continue;
    const DirEntry::Map before = w->second.team_dir;
    const std::string own = directory_entries(state, team);
    if (auto now = state.conversations.find(team);
        now != state.conversations.end() && now->second.team_dir != before)
      changed = true;
    const std::string roster = roster_digest(**group);
    const bool first = is_first(state, **group);

    bool own_changed;
    if (auto sent = state.teams.sent_own.find(team); sent != state.teams.sent_own.end()) {
      own_changed = sent->second != own;
    } else {
      const auto channels = channels_of(state, team);
      own_changed =
          std::any_of(channels.begin(), channels.end(), [](const ConversationInfo* c) { return c->public_; });
    }
    bool publish = own_changed;
    if (first) {
      auto r = state.teams.sent_roster.find(team);
      publish = publish || r == state.teams.sent_roster.end() || r->second != roster;
    } else if (state.teams.sent_roster.erase(team)) {
      changed = true;
    }
    if (!publish) continue;
    changed = true;
    // Posted without the lock: nothing read above is used after the wait, and a person's change
    // of the workspace does not wait behind it.
    ReleaseAtNetwork release(state);
    if (auto sent = announce_directory(state, api, team, {}, {}); !sent)
      log::warn(kTeamTarget, "team directory: " + sent.error().to_string());
  }

  const std::uint64_t now = now_ms();
  // The jobs worked are taken out, requeued or finished: state to save.
  if (std::any_of(state.teams.jobs.begin(), state.teams.jobs.end(),
                  [&](const JoinJob& job) { return job.due <= now; })) {
    changed = true;
    auto worked = run_due_join_jobs(state, api, now);
    events.insert(events.end(), std::make_move_iterator(worked.begin()),
                  std::make_move_iterator(worked.end()));
  }

  for (auto it = state.teams.pending.begin(); it != state.teams.pending.end();) {
    const auto& [channel, p] = *it;
    const bool expired = now >= p.ts && now - p.ts >= pending_join_expiry_ms;
    if (active(state, channel) || expired || !active(state, p.team)) {
      events.push_back(ClientEvent{ClientEvent::Team{p.team}});
      it = state.teams.pending.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  if (changed)
    if (auto saved = state.save(); !saved) log::warn(kTeamTarget, "team: save: " + saved.error().to_string());
}

}  // namespace zolt_client::team

namespace zolt_client::team::log_flows {

// The log's own names, as inside its namespace.
using namespace zolt_client::team_log;

void sync_step(State& state, const net::Client& api, std::vector<ClientEvent>& events) {
  const std::uint64_t now = now_ms();
  if (std::any_of(state.teams.log.recover.begin(), state.teams.log.recover.end(),
                  [&](const auto& job) { return job.second.due <= now; })) {
    auto repaired = run_due_recoveries(state, api, now);
    events.insert(events.end(), std::make_move_iterator(repaired.begin()),
                  std::make_move_iterator(repaired.end()));
    // Saved at once rather than with the round's next save: a round without items may have
    // none, and a crash would then forget the attempts counted and repeat the repairs.
    if (auto saved = state.save(); !saved)
      log::warn(kTeamLogTarget, "team log: save: " + saved.error().to_string());
  }

  // This device's records the server does not hold yet go again in the round's step without the
  // lock (`resend_unsent`); the removals kept here follow the records they wait for, then the channels of
  // each workspace.
  for (auto& e : team::work_removals(state, api)) events.push_back(std::move(e));
  team::end_departed_roles(state, events);

  std::vector<std::string> teams;
  for (const auto& [id, log] : state.teams.log.logs) {
    if (log.recs.empty()) continue;
    auto c = state.conversations.find(id);
    if (c != state.conversations.end() && c->second.active) teams.push_back(id);
  }
  for (const auto& team : teams) {
    auto group = load_group(state, team);
    if (!group) continue;
    const std::string roster = team::roster_digest(**group);
    const auto members = (*group)->members();
    auto& sent = state.teams.log.log_sent_roster;
    if (members.empty() || members.front() != state.device_id) {
      sent[team] = roster;
      continue;
    }
    if (auto held = sent.find(team); held != sent.end() && held->second == roster) continue;
    if (auto r = send_logs(state, api, team); !r) {
      log::warn(kTeamLogTarget, "team log: " + r.error().to_string());
      continue;
    }
    sent[team] = roster;
  }
}

}  // namespace zolt_client::team::log_flows
