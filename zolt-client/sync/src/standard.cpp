// The round the application runs. Each periodic step is one entry of the list, in the order the
// steps run; a feature adds its step by adding its entry at its place.

#include <algorithm>

#include "sync_target.hpp"
#include "zolt_client/backup/backup.hpp"
#include "zolt_client/backup/rejoin.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_client/kt/monitor.hpp"
#include "zolt_client/messaging/asks.hpp"
#include "zolt_client/messaging/findings.hpp"
#include "zolt_client/messaging/forget.hpp"
#include "zolt_client/messaging/later.hpp"
#include "zolt_client/messaging/leavers.hpp"
#include "zolt_client/messaging/receipts.hpp"
#include "zolt_client/rich_send/maintain.hpp"
#include "zolt_client/rich_send/text.hpp"
#include "zolt_client/sealed/sealed.hpp"
#include "zolt_client/send/kept_ops.hpp"
#include "zolt_client/send/members.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/send/start.hpp"
#include "zolt_client/state/age.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/state_ops/marks.hpp"
#include "zolt_client/sync/link_jobs.hpp"
#include "zolt_client/sync/people.hpp"
#include "zolt_client/sync/round.hpp"
#include "zolt_client/team/access.hpp"
#include "zolt_client/team/channel_jobs.hpp"
#include "zolt_client/team/directory.hpp"
#include "zolt_client/team/log_exchange.hpp"
#include "zolt_client/team/meta.hpp"
#include "zolt_client/team/operations.hpp"
#include "zolt_client/team/sync_steps.hpp"
#include "zolt_client/team/team_people.hpp"

namespace zolt_client::inline sync {
namespace {

// A state put back from an earlier copy is found (its proof read first, where that waits on the
// network), its groups marked to leave their old sending state and the marks saved, before this
// round sends anything; the person is told once.
std::vector<ClientEvent> age_step(State& state, const net::Client&) {
  auto marked = settle_age(state);
  if (!marked) {
    log::warn(kSyncTarget, "age: " + marked.error().to_string());
    return {};
  }
  if (*marked)
    if (auto saved = state.save(); !saved) log::warn(kSyncTarget, "age: save: " + saved.error().to_string());
  if (!state.file || !take_older_notice(*state.file)) return {};
  return {ClientEvent{ClientEvent::Alert{std::nullopt, std::nullopt, std::string(kOlderCopyText)}}};
}

std::vector<ClientEvent> audit_log(State& state, const net::Client& api) {
  std::vector<ClientEvent> events;
  for (auto& a : kt::monitor(state, api, false))
    events.push_back(
        ClientEvent{ClientEvent::Alert{std::nullopt, std::move(a.account), std::move(a.detail)}});
  return events;
}

std::vector<ClientEvent> register_caps(State& state, const net::Client& api) {
  sealed::register_caps(state, api);
  return {};
}

// A commit or Welcome whose answer was lost goes out again before the items are applied: the
// others may already be in the epoch it opens, and without it this device could read none of
// their messages until it posts into that conversation itself.
// A commit merged here changed the members, and a Welcome out brought people in: the page hears
// of it (an add or start that waited is done), and the newcomers get the conversation's details;
// the invitations are carried on by their own step.
std::vector<ClientEvent> handshakes(State& state, const net::Client& api) {
  std::vector<ClientEvent> events;
  for (const Settled& s : resend_all_handshakes(state, api)) {
    auto c = state.conversations.find(s.conversation);
    if (c == state.conversations.end()) continue;
    // In the conversation's turn, never waiting for it: a sender at work there goes first.
    ConversationTurn turn(state, s.conversation);
    if (s.welcomed && turn.take_if_free()) {
      if (auto told = team::workspace_mode::announce_meta(state, api, s.conversation); !told)
        log::warn(kSyncTarget, "conversation " + s.conversation +
                                   ": details for the newcomers: " + told.error().to_string());
      else
        team::workspace_mode::note_meta_announced(state, s.conversation);
    }
    if (c = state.conversations.find(s.conversation); c != state.conversations.end())
      events.push_back(ClientEvent{event::Members{s.conversation, c->second.members}});
  }
  // The starts and adds under way carry on from where they stand: a Welcome out, their details
  // told.
  const Announcer told = team::workspace_mode::announcer(api);
  for (const auto& id : carry_on_starts(state, api, told))
    if (auto c = state.conversations.find(id); c != state.conversations.end()) {
      events.push_back(ClientEvent{ClientEvent::Conversation{id}});
      events.push_back(ClientEvent{event::Members{id, c->second.members}});
    }
  carry_on_adds(state, api, told);
  // The changes of members merged here go into the workspaces' audit trails.
  if (team::audit_merged(state) || !events.empty())
    if (auto saved = state.save(); !saved)
      log::warn(kSyncTarget, "handshakes: save: " + saved.error().to_string());
  return events;
}

bool kept_handshakes(const State& state) {
  return any_op_under_way(state) ||
         std::any_of(state.conversations.begin(), state.conversations.end(),
                     [&](const auto& c) { return has_unsent_handshakes(state, c.first); });
}

std::vector<ClientEvent> maintain(State& state, const net::Client& api) {
  return rich_send::maintain(state, api, receipts::flush);
}

// Restored devices' requests to be added back come first, then the own backup's announcement (its
// upload is an unlocked step); an empty queue costs nothing.
std::vector<ClientEvent> backup_step(State& state, const net::Client& api) {
  std::vector<ClientEvent> events;
  if (!state.backup.rejoins.empty()) events = backup::process_rejoins(state, api, fetch_key_package);
  auto more = backup::run_step(state, api);
  events.insert(events.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  return events;
}

std::vector<ClientEvent> settings(State& state, const net::Client& api) {
  std::vector<ClientEvent> events;
  team::workspace_mode::announce_settings(state, api, events);
  return events;
}

std::vector<ClientEvent> directory(State& state, const net::Client& api) {
  std::vector<ClientEvent> events;
  team::sync_step(state, api, events);
  return events;
}

std::vector<ClientEvent> workspace_logs(State& state, const net::Client& api) {
  std::vector<ClientEvent> events;
  team::log_flows::sync_step(state, api, events);
  return events;
}

std::vector<ClientEvent> people(State& state, const net::Client& api) {
  team::team_people::people_step(state, api);
  return {};
}

std::vector<ClientEvent> bookmarks(State& state, const net::Client& api) {
  bookmarks_step(state, api);
  return {};
}

RoundParts build() {
  RoundParts parts;
  // In the order they run.
  // clang-format off
  // A step whose network waits release the lock says so last (`releases`).
  parts.steps = {
      {"age", age_step, {}, true},
      {"kt", audit_log, {}, true},
      {"sealed", register_caps, {}, true},
      {"handshakes", handshakes, kept_handshakes, true},
      {"leaves", retry_leaves, leaves_pending, true},
      {"rich", maintain, {}, true},
      {"link", run_jobs, [](const State& state) { return !state.link.jobs.empty(); }, true},
      {"backup", backup_step, {}, true},
      {"settings", settings, {}, true},
      {"team", directory, {}, true},
      {"team_log", workspace_logs, {}, true},
      {"people", people, {}, true},
      {"bookmarks", bookmarks, {}, true},
  };
  // clang-format on
  // The leavers the items kept to take out and the join requests' posts they kept leave first,
  // each in its conversation's turn.
  parts.unlocked_steps = {
      {"leavers", [](const state::ClientHandle& handle) { return messaging::remove_kept_leavers(handle); }},
      {"asks", [](const state::ClientHandle& handle) { return messaging::send_kept_asks(handle); }},
      {"backup", backup::scheduled_upload},
      {"team_log", team::log_flows::resend_unsent},
      {"invites", team::finish_kept_invites},
      {"channels", [](const state::ClientHandle& handle) {
         return team::finish_kept_channels(handle, &rich_send::set_disappearing);
       }}};
  parts.process_group_message = findings::process_group_message;
  parts.flush_receipts = receipts::flush;
  parts.run_due = messaging::run_due;
  parts.teams_touched = [](State& state, const net::Client&, const std::vector<ClientEvent>& events) {
    // A ban or removal the items brought: the removals this device is to make, noted as due.
    if (std::any_of(events.begin(), events.end(), [](const ClientEvent& e) {
          return std::holds_alternative<ClientEvent::Members>(e.value) ||
                 std::holds_alternative<ClientEvent::Team>(e.value) ||
                 std::holds_alternative<ClientEvent::Removed>(e.value);
        }))
      team::note_removals(state);
    return team::teams_touched(state, events);
  };
  parts.other_bytes = [](State& state, crypto::ByteView bytes) { rejoin_from_value(state, bytes); };
  return parts;
}

}  // namespace

const RoundParts& standard_round() {
  static const RoundParts parts = build();
  return parts;
}

}  // namespace zolt_client::inline sync
