#include "zolt_client/messaging/findings.hpp"

#include <algorithm>
#include <optional>

#include "governance.hpp"
#include "receive_target.hpp"
#include "resent.hpp"
#include "zolt_client/messaging/dispatch.hpp"
#include "zolt_client/messaging/forget.hpp"
#include "zolt_client/messaging/leavers.hpp"
#include "zolt_client/send/keys.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/age.hpp"
#include "zolt_client/state/governance.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/maker.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/state_ops/changes.hpp"
#include "zolt_client/state_ops/echoes.hpp"
#include "zolt_client/team/recovery.hpp"
#include "zolt_client/team_log/workspace.hpp"
#include "zolt_proto/clock.hpp"
#include "zolt_proto/encoding.hpp"

namespace zolt_client::inline messaging {
namespace {

constexpr std::string_view kRemoved = "you were removed from this conversation";

std::vector<std::string> accounts_of(const std::vector<std::string>& identities) {
  std::vector<std::string> out;
  for (const auto& m : identities)
    if (auto u = user_id_or_empty(m); !u.empty()) out.push_back(std::move(u));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Recovery jobs run this long after the refused change, unless this device repairs at once.
constexpr std::uint64_t kRecoveryDelayMs = 15'000;

// A membership change in a conversation a workspace's log governs: judged by the workspace's
// rules, audited, and a refused change reported and queued for undoing. The workspace of the
// conversation, when one governs it.
std::optional<std::string> govern(State& state, const std::string& id,
                                  const std::vector<std::string>& old_members,
                                  const std::vector<std::string>& new_members, const std::string& author,
                                  std::vector<ClientEvent>& events) {
  const state::Governed governed = state::team_of_conversation(state, id);
  if (governed.kind == state::Governed::Kind::none) return std::nullopt;
  const LogState* held = state::state_of(state, governed.team);
  const LogState rules = held ? *held : LogState{};
  LogStore& log = state.teams.log;

  governance::Change change;
  change.where = governed.kind == state::Governed::Kind::channel ? governance::Where::channel
                                                                 : governance::Where::team_group;
  change.conversation = id;
  change.rules = &rules;
  change.old_members = old_members;
  change.new_members = new_members;
  change.author = author;
  if (auto job = log.recover.find(id); job != log.recover.end()) change.job = &job->second;
  if (auto left = log.left.find(id); left != log.left.end()) change.leavers = left->second;
  if (change.where == governance::Where::channel)
    if (auto ws = state.conversations.find(governed.team); ws != state.conversations.end()) {
      std::set<std::string> dropped;
      if (auto job = log.recover.find(governed.team); job != log.recover.end())
        for (const auto& d : job->second.drop) dropped.insert(user_id_or_empty(d));
      for (const auto& m : ws->second.members)
        if (!dropped.contains(m)) change.workspace.insert(m);
      // Taken out of the workspace without the right to: still in it, so nobody takes them out of
      // its channels for that.
      if (auto job = log.recover.find(governed.team); job != log.recover.end())
        for (const auto& a : job->second.re_add)
          change.workspace.insert(a.find('/') == std::string::npos ? a : user_id_or_empty(a));
    }
  const std::string strike_key = id + " " + author;
  if (auto s = log.strikes.find(strike_key); s != log.strikes.end()) change.strikes = s->second;

  const governance::Verdict verdict = governance::judge(change);
  if (verdict.devices_changed) {
    for (const auto& line : verdict.audit)
      state_ops::push_audit(state, governed.team, id, author, line.action, line.detail);
    if (!verdict.reasons.empty()) {
      auto reported = state_ops::report_unauthorised(state, governed.team, id, author, verdict.detail());
      events.insert(events.end(), std::make_move_iterator(reported.begin()),
                    std::make_move_iterator(reported.end()));
      log.strikes[strike_key] = verdict.strikes;
      Recover& job = log.recover[id];
      job.re_add.insert(verdict.re_add.begin(), verdict.re_add.end());
      // An account that kept another device is still a member, so its removed devices are
      // recorded themselves: the job ends only when they are back.
      const std::vector<std::string> kept = accounts_of(change.new_members);
      for (const auto& d : old_members)
        if (const std::string a = user_id_or_empty(d);
            verdict.re_add.contains(a) && std::binary_search(kept.begin(), kept.end(), a) &&
            std::find(change.new_members.begin(), change.new_members.end(), d) == change.new_members.end())
          job.re_add.insert(d);
      job.drop.insert(verdict.drop.begin(), verdict.drop.end());
      job.offender = author;
      job.due = team_log::is_first_fixer(&rules, change.new_members, author, state.device_id)
                    ? 0
                    : now_ms() + kRecoveryDelayMs;
    }
  }
  return governed.team;
}

}  // namespace

std::expected<std::vector<ClientEvent>, Error> join_welcome(State& state, const net::Client& api,
                                                            crypto::ByteView welcome) {
  if (!state.mls) return std::unexpected(Error::crypto("no MLS engine"));
  // Joined without the conversation's turn: the engine refuses a Welcome for a group it holds, so
  // a sender at work there holds a group this device was taken out of, and it reads the group
  // again after each wait that let others in: it goes on in the group joined now.
  auto joined = state.mls->join(welcome);
  if (!joined) return std::unexpected(Error::from_core_text(std::move(joined.error())));
  MlsConversation& group = **joined;
  const std::string id = zolt_proto::hex_encode(group.group_id());
  // Added again after the group went on without this device's restored copy: a fresh group.
  kOldSendingRecord.erase(state.mls.get(), id);
  const std::uint64_t now = now_ms();
  std::vector<std::string> members = accounts_of(group.members());
  const std::string me = state.my_user_id();

  ConversationInfo conv;
  if (auto old = state.conversations.find(id); old != state.conversations.end()) {
    conv = std::move(old->second);
    conv.last_ts = std::max(conv.last_ts, now);
  } else {
    std::string title;
    for (const auto& m : members) {
      if (m == me) continue;
      if (!title.empty()) title += ", ";
      title += m;
    }
    conv.title = std::move(title);
    conv.created = now;
    conv.last_ts = now;
  }
  conv.id = id;
  conv.members = std::move(members);
  conv.last_refresh = now / 1000;
  conv.active = true;
  conv.unread = 0;
  conv.mentions = 0;
  conv.alert.reset();
  conv.tree_ts = 0;
  if (conv.kind == ConvKind::direct && conv.members.size() >= 3) conv.kind = ConvKind::group;
  state.conversations.insert_or_assign(id, std::move(conv));
  // Joined as it was made: its first member (the tree's first leaf) made it, and only their
  // details at its start say what it is.
  if (group.epoch() == 1)
    if (const auto keys = group.member_keys(); !keys.empty())
      note_maker(state, id, user_id_or_empty(keys.front().identity));

  std::vector<ClientEvent> events{{ClientEvent::Conversation{id}}};
  // The members' checks wait on the network without the lock; a sender of the new conversation
  // waits meanwhile. They send nothing into the group and read its members once, before the
  // first wait, so a sender already at work there goes on beside them.
  ConversationTurn turn(state, id);
  turn.take_if_free();
  auto checked = check_member_identity(state, api, id, group);
  events.insert(events.end(), std::make_move_iterator(checked.begin()),
                std::make_move_iterator(checked.end()));
  return events;
}
}  // namespace zolt_client::inline messaging

namespace zolt_client::inline messaging::findings {

std::expected<std::vector<ClientEvent>, Error> process_group_message(State& state, const net::Client& api,
                                                                     std::string_view conversation_id,
                                                                     crypto::ByteView message) {
  const std::string id(conversation_id);
  // This device's own text come back: whether anyone got it, by where the server put it.
  if (auto copy = state_ops::take_copy(state, id, message)) return std::move(*copy);
  if (!state.conversations.contains(id)) {
    if (leave_pending(state, id)) follow_left_group(state, id, message);
    return std::vector<ClientEvent>{};
  }
  auto loaded = load_group(state, id);
  // What the others post in a group this device was taken out of, or that went on without this
  // device's restored copy of it: nothing to read.
  if (!loaded && loaded.error().kind() != Error::Kind::NotFound &&
      (!state.conversations.at(id).active || must_rejoin(state, id)))
    return std::vector<ClientEvent>{};
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  MlsConversation& group = **loaded;
  const std::vector<std::string> old_members = group.members();

  auto processed = group.process(message);
  if (!processed) {
    // Its words arrived as the sender's resend, which named this send: no message was lost.
    if (late_copy_of_resent(state, id, group, message)) {
      log::debug(kReceiveTarget, "conversation " + id + ": a late copy of a message already received");
      return std::vector<ClientEvent>{};
    }
    return std::unexpected(Error::from_core_text(std::move(processed.error())));
  }

  switch (processed->kind) {
    case MlsProcessed::Kind::application:
      return dispatch_message(std::move(processed->sender), state, api, id, group, processed->plaintext);
    case MlsProcessed::Kind::removed: {
      (void)state.mls->forget_conversation(group);
      if (auto conv = state.conversations.find(id); conv != state.conversations.end()) {
        conv->second.active = false;
        conv->second.alert = std::string(kRemoved);
      }
      return std::vector<ClientEvent>{{ClientEvent::Removed{id}}};
    }
    case MlsProcessed::Kind::changed:
      break;
  }

  state.refresh_members(id, group);
  settle_kept_leavers(state, id, group);
  // Judged on what this commit changed, before the checks let anyone in: what a sender of this
  // device changes meanwhile (the members, a role) is not the commit's author's doing.
  std::vector<ClientEvent> judged;
  const auto team =
      govern(state, id, old_members, group.members(), user_id_or_empty(processed->sender), judged);
  // The checks send nothing into the group and read its members once, before the first wait.
  bool released = false;
  std::vector<ClientEvent> checked =
      beside_a_sender(state, released, [&] { return check_member_identity(state, api, id, group); });
  // The members as they are now: a sender's change made meanwhile is already told.
  std::vector<std::string> members = group.members();
  if (auto conv = state.conversations.find(id); conv != state.conversations.end())
    members = conv->second.members;
  std::vector<ClientEvent> events{{ClientEvent::Members{id, std::move(members)}}};
  events.insert(events.end(), std::make_move_iterator(checked.begin()),
                std::make_move_iterator(checked.end()));
  events.insert(events.end(), std::make_move_iterator(judged.begin()), std::make_move_iterator(judged.end()));
  if (!team) return events;
  // The conversation's recovery job, if any, tested against the group as it stands now and carried
  // out when it is due, in the conversation's turn: its claims and commit wait without the lock in
  // the turn the item holds, and a sender at work leaves the repair to a later round.
  if (released)
    if (auto again = group.reload(); !again) return events;
  auto undone = team::log_flows::undo(state, api, id, *team, group);
  events.insert(events.end(), std::make_move_iterator(undone.begin()), std::make_move_iterator(undone.end()));
  return events;
}

}  // namespace zolt_client::inline messaging::findings
