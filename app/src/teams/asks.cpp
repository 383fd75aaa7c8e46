// Join requests of people outside a workspace: asked through a 1:1 conversation with a member,
// relayed into the workspace, and decided by those who may invite.
#include "zolt_client/messaging/asks.hpp"

#include <mutex>

#include "app/lib/commands.hpp"
#include "zolt_client/base/text.hpp"
#include "zolt_client/records/payload/payload.hpp"
#include "zolt_client/records/team/dir_entry.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/client.hpp"
#include "zolt_client/state/governance.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state_ops/posting.hpp"
#include "zolt_client/team/join_requests.hpp"
#include "zolt_client/team/operations.hpp"
#include "zolt_client/team_log/rules.hpp"
#include "zolt_client/team_log/workspace.hpp"

namespace app {

namespace {

namespace zc = zolt_client;

// Whether this account may see and decide the workspace's requests: anyone without a log.
bool may_decide(const zc::State& state, std::string_view team) {
  // A workspace without a log has no rules to consult, so everyone passes; with one, may_invite
  // decides for this account.
  const zc::LogState* st = zc::team_log::state_of(state, team);
  return !st || zc::team_log::may_invite(*st, state.my_user_id());
}

}  // namespace

// The checks run first, then the request is posted to the 1:1 conversation, and only after a
// successful post is it noted among this account's own requests. A failed send therefore leaves no
// request shown as pending.
Result<Null> commands::team_ask(const Call&, Session& session, TeamAskArgs& args) {
  const std::string team(zc::text::trim(args.team));
  const std::string note(zc::text::trim(args.note));
  if (!zc::team_log::fits_one_line(note, zc::team_asks::max_note_chars))
    return fail(zc::Error::invalid("the note is at most 500 characters, one line"));
  if (!zc::team::is_hex_id(team)) return fail(zc::Error::invalid("that is not a workspace id"));
  zc::State& state = session.state->state;
  if (!zc::team_asks::direct_peer(state, args.conversation))
    return fail(zc::Error::invalid("ask through a 1:1 conversation with a member"));
  // Only an active membership blocks the request; a workspace still listed but no longer active
  // can be asked again.
  if (auto w = state.conversations.find(team); w != state.conversations.end() && w->second.active)
    return fail(zc::Error::invalid("you are in this workspace already"));
  if (auto may = zc::check_can_post(state, args.conversation); !may) return fail(std::move(may.error()));
  // One timestamp serves both the posted request and the local record, so the two carry the same
  // time.
  const std::uint64_t ts = zc::now_ms();
  const auto bytes = zc::Payload{zc::payload::TeamAsk{zc::payload::version, team, note, ts}}.serialize();
  auto group = zc::load_group(state, args.conversation);
  if (!group) return fail(std::move(group.error()));
  if (auto sent = zc::post_to_conversation(state, *session.client, **group, bytes); !sent)
    return fail(std::move(sent.error()));
  auto& mine = state.teams.asks.mine;
  // Each workspace has at most one own request: asking again drops the earlier record and puts the
  // new one at the end, as pending.
  std::erase_if(mine, [&](const zc::MyJoinRequest& r) { return r.team == team; });
  mine.push_back(zc::MyJoinRequest{team, "", args.conversation, zc::JoinState::pending, ts});
  // New records go to the end, so the first is the oldest and makes room. One removal is enough
  // because one record was added.
  if (mine.size() > zc::AskStore::max_mine) mine.erase(mine.begin());
  if (auto saved = state.save(); !saved) return fail(std::move(saved.error()));
  return Null{};
}

Result<std::vector<zc::MyJoinRequest>> commands::team_my_asks(const Call&, Session& session, NoArgs&) {
  zc::team_asks::tidy(session.state->state);
  return session.state->state.teams.asks.mine;
}

Result<std::vector<zc::JoinRequest>> commands::team_asks(const Call&, Session& session, TeamArgs& args) {
  zc::State& state = session.state->state;
  // Tidying comes before reading, so the answer shows the requests as they stand afterwards.
  zc::team_asks::tidy(state);
  std::vector<zc::JoinRequest> out;
  // An account that may not decide gets an empty list, not an error, so the page can ask for any
  // workspace without checking rights first.
  if (!may_decide(state, args.team)) return out;
  if (auto p = state.teams.asks.pending.find(args.team); p != state.teams.asks.pending.end())
    for (const auto& [account, request] : p->second) out.push_back(request);
  return out;
}

// Works in two locked stretches with the invitation between them. The first checks the right to
// decide and that the request is still pending; the second posts the decision to the workspace,
// applies it here and saves. A refusal skips the invitation but is posted the same way.
Result<Null> commands::team_ask_decide(const Call&, Session& session, TeamAskDecideArgs& args) {
  const std::string_view trimmed = zc::text::trim(args.account);
  // Pending requests are looked up by the normalized account, so the typed form is converted
  // before any comparison.
  auto account = zc::team_log::normalize_account(trimmed);
  if (!account) return fail(zc::Error::invalid(std::string(trimmed) + " is not user@home"));
  {
    std::lock_guard lock(session.state->lock);
    const zc::State& state = session.state->state;
    if (auto ok = zc::team::ensure_allowed(may_decide(state, args.team),
                                           "only those who may invite decide join requests");
        !ok)
      return fail(std::move(ok.error()));
    // A request that is gone, for instance because it was decided already, ends here before anyone
    // is invited or told.
    auto p = state.teams.asks.pending.find(args.team);
    if (p == state.teams.asks.pending.end() || !p->second.contains(*account))
      return fail(zc::Error::not_found());
  }
  // The invitation comes before the announcement: if it fails, the members are not told of an
  // approval and the request stays pending. The lock is released by now, as invite gets the whole
  // session to work with.
  if (args.approve)
    if (auto invited = zc::team::invite(session, args.team, {*account}, zc::TeamRole::member); !invited)
      return fail(std::move(invited.error()));
  std::lock_guard lock(session.state->lock);
  // The state is looked up again under the new lock, as no reference or iterator from the first
  // stretch may be carried across the gap.
  zc::State& state = session.state->state;
  const zc::payload::TeamAskDone done{zc::payload::version, *account, args.approve, zc::now_ms()};
  auto group = zc::load_group(state, args.team);
  if (!group) return fail(std::move(group.error()));
  if (auto sent = zc::post_to_conversation(state, *session.client, **group, zc::Payload{done}.serialize());
      !sent)
    return fail(std::move(sent.error()));
  // Applied here as every member applies the one it receives, this account deciding.
  const std::string own = state.my_user_id();
  // The same done record that was posted is applied, so this device and the others work from
  // identical account, verdict and time. Saving follows, once the result is in the state.
  if (auto applied = zc::receive_team_ask_done(zc::Received{state, args.team, session.device_id, own},
                                               *session.client, done);
      !applied)
    return fail(std::move(applied.error()));
  if (auto saved = state.save(); !saved) return fail(std::move(saved.error()));
  return Null{};
}

}  // namespace app
