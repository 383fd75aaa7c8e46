#include "zolt_client/team/channel_jobs.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "team_target.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_client/send/keys.hpp"
#include "zolt_client/send/members.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/team/lookups.hpp"
#include "zolt_client/team/meta.hpp"
#include "zolt_client/team_log/workspace.hpp"

namespace zolt_client::team {

std::expected<std::size_t, Error> add_to_channels(State& state, const net::Client& api,
                                                  std::string_view conversation,
                                                  const std::vector<std::string>& accounts, bool audited,
                                                  std::vector<std::string>* waiting) {
  if (auto there = load_group(state, conversation); !there) return std::unexpected(std::move(there.error()));
  // In the conversation's turn: a commit of an earlier sender is answered before this one is
  // made, and the round does not send this one again meanwhile.
  ConversationTurn turn(state, std::string(conversation));
  turn.wait();
  // This device's last commit in the group still waits for the server's answer: it goes out again
  // first, and while it waits nothing more is committed or claimed. Asked again for the people it
  // brings in, the add waits with it; anything else waits until it is answered.
  if (auto kept = load_group(state, conversation); kept && commit_unanswered(state, **kept)) {
    std::vector<std::string> coming;
    for (const auto& d : joining_with_unanswered(state, conversation)) coming.push_back(user_id_or_empty(d));
    std::sort(coming.begin(), coming.end());
    if (still_unanswered(state, api, **kept)) {
      const bool same = std::all_of(accounts.begin(), accounts.end(), [&](const std::string& a) {
        return std::binary_search(coming.begin(), coming.end(), a);
      });
      if (waiting && same) {
        *waiting = accounts;
        return 0;
      }
      return std::unexpected(Error::invalid(
          "another change of this conversation's members waits for the server's answer; try again once it "
          "is done"));
    }
  }
  // The claims may let others in (network_wait.hpp): the group is read once they are done, so
  // the commit is made on the group as it stands, not on a copy another change left behind.
  std::vector<ClaimedPackage> claims;
  for (const auto& account : accounts) {
    auto claimed = claim_key_packages(state, api, account);
    if (!claimed) return std::unexpected(std::move(claimed.error()));
    for (auto& c : *claimed) claims.push_back(std::move(c));
  }
  auto loaded = load_group(state, conversation);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  MlsConversation& group = **loaded;
  auto [packages, fresh] = new_devices(claims, group.members());
  if (packages.empty()) return 0;

  const std::vector<std::string> to = recipients(state, group);
  auto commit = group.add_members(packages);
  if (!commit) return std::unexpected(Error::from_core_text(std::move(commit.error())));
  // A commit whose answer is lost keeps its Welcome behind it, so the new devices still get it once
  // the resent commit is merged.
  std::vector<std::string> joining;
  for (const auto& d : fresh) joining.push_back(user_id_or_empty(d));
  std::sort(joining.begin(), joining.end());
  joining.erase(std::unique(joining.begin(), joining.end()), joining.end());
  // Audited once merged, by whichever send gets it through.
  auto sent =
      send_handshake(state, api, group, to, *commit, fresh, CommitLines{adding_line(joining), {}, audited});
  if (!sent && waiting && commit_unanswered(state, group)) {
    log::warn(kTeamTarget, "team: adding: waiting for the server's answer: " + sent.error().to_string());
    *waiting = std::move(joining);
    return 0;
  }
  if (!sent && group.epoch() <= commit->epoch) return std::unexpected(std::move(sent.error()));  // not merged
  // The commit is merged: the stored roster follows the group whether or not the Welcome went out.
  const std::string id(conversation);
  state.refresh_members(id, group);
  if (!sent) {
    (void)state.save();
    return std::unexpected(std::move(sent.error()));
  }

  audit_merged(state);
  // The newcomers learn the conversation's title, kind, topic and flags; details that could not go
  // are told again by a later round (the roster is noted as told only once they went).
  if (auto told = team::workspace_mode::announce_meta(state, api, id); !told)
    log::warn(kTeamTarget, "team: settings for newcomers: " + told.error().to_string());
  else
    team::workspace_mode::note_meta_announced(state, id);
  if (auto saved = state.save(); !saved) return std::unexpected(std::move(saved.error()));
  return fresh.size();
}

bool audit_merged(State& state) {
  const auto changes = take_members_changed(state);
  for (const auto& change : changes)
    team_log::audit_member_changes(state, change.conversation, change.added, change.removed);
  return !changes.empty();
}

void add_join_job(State& state, JoinJob job) {
  auto& jobs = state.teams.jobs;
  std::erase_if(jobs, [&](const JoinJob& j) { return j.channel == job.channel && j.account == job.account; });
  if (jobs.size() >= TeamState::max_jobs) return;
  jobs.push_back(std::move(job));
}

std::vector<ClientEvent> run_join_jobs(State& state, const net::Client& api, const std::string& team,
                                       const std::string& channel, const std::string& account,
                                       std::uint8_t tries) {
  if (!is_team_group(state, team)) return {};
  const auto& group = state.conversations.at(team);
  if (!std::binary_search(group.members.begin(), group.members.end(), account)) return {};
  auto c = state.conversations.find(channel);
  if (c == state.conversations.end()) return {};
  const ConversationInfo& conv = c->second;
  if (!conv.active || conv.kind != ConvKind::channel || conv.team != team || !conv.public_ || conv.archived)
    return {};
  if (std::find(conv.members.begin(), conv.members.end(), account) != conv.members.end()) return {};
  // The round does not wait for a sender of the channel: the job waits for a later round.
  ConversationTurn turn(state, channel);
  if (!turn.take_if_free()) {
    add_join_job(state, JoinJob{team, channel, account, now_ms() + join_retry_ms, tries});
    return {};
  }

  auto added = add_to_channels(state, api, channel, {account});
  if (added) {
    if (*added == 0) return {};
    std::vector<std::string> members;
    if (auto now = state.conversations.find(channel); now != state.conversations.end())
      members = now->second.members;
    return {ClientEvent{event::Members{channel, std::move(members)}}, ClientEvent{event::Team{team}}};
  }
  if (added.error().kind() == Error::Kind::Conflict && tries < max_join_retries) {
    add_join_job(state, JoinJob{team, channel, account, now_ms() + join_retry_ms,
                                static_cast<std::uint8_t>(tries + 1)});
    return {};
  }
  log::warn(kTeamTarget, "team: adding a member who asked to join: " + added.error().to_string());
  return {};
}

std::vector<ClientEvent> run_due_join_jobs(State& state, const net::Client& api, std::uint64_t now) {
  std::vector<JoinJob> due;
  std::vector<JoinJob> later;
  for (auto& j : state.teams.jobs) (j.due <= now ? due : later).push_back(std::move(j));
  state.teams.jobs = std::move(later);
  std::vector<ClientEvent> events;
  for (const auto& j : due) {
    auto got = run_join_jobs(state, api, j.team, j.channel, j.account, j.tries);
    events.insert(events.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
  }
  return events;
}

}  // namespace zolt_client::team
