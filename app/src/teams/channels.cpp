// A workspace's channels: creating one, asking to join a public one, and the rules of each
// (public or private, who posts, its admins), kept in the workspace's signed log.
#include <mutex>

#include "app/lib/commands.hpp"
#include "app/teams/accounts.hpp"
#include "app/teams/undo.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_client/base/text.hpp"
#include "zolt_client/messaging/forget.hpp"
#include "zolt_client/records/payload/payload.hpp"
#include "zolt_client/rich_send/text.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/client.hpp"
#include "zolt_client/state/governance.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/team/directory.hpp"
#include "zolt_client/team/lookups.hpp"
#include "zolt_client/team/meta.hpp"
#include "zolt_client/team/operations.hpp"
#include "zolt_client/team/view.hpp"
#include "zolt_client/team_log/rules.hpp"

namespace app {

namespace {

namespace zc = zolt_client;

constexpr std::string_view kChannelsLog = "app::teams";

// Wraps any one kind of log operation in an Op, so that callers can build it within a single
// expression.
zc::Op channel_op(auto value) {
  zc::Op op;
  op.value = std::move(value);
  return op;
}

}  // namespace

// Handed to create_channel as its way to undo a creation. It returns nothing, so a conversation
// that cannot be forgotten is only logged.
void teams::forget_made(zc::State& state, const zc::net::Client& api, std::string_view conversation) {
  if (auto gone = zc::forget_conversation(state, api, conversation); !gone)
    zc::log::warn(kChannelsLog, "team: undoing a creation: " + gone.error().to_string());
}

// The name is judged after its channel hash is stripped, so input that leaves nothing behind is
// refused as missing before the command runs on it.
std::optional<std::string> commands::TeamChannelCreateArgs::check() {
  if (teams::strip_channel_hash(name).empty()) return teams::name_missing("channel");
  return std::nullopt;
}

Result<std::string> commands::team_channel_create(const Call&, Session& session,
                                                  TeamChannelCreateArgs& args) {
  const std::string topic(zc::text::trim(args.topic));
  // Creation is left to the client library; this command supplies the trimmed topic, the collected
  // accounts and two callbacks, one for setting disappearing messages and one for undoing. On
  // success the answer is the new channel's id.
  auto id = zc::team::create_channel(session, &zc::rich::set_disappearing, args.team, args.name, topic,
                                     args.public_, teams::collect_accounts(args.accounts), false,
                                     &teams::forget_made);
  if (!id) return fail(std::move(id.error()));
  return std::move(*id);
}

// Does not add the account itself: it posts a join request into the workspace's own conversation
// and remembers it as pending. The checks before that spare the workspace a request that this
// device can already tell is pointless.
Result<Null> commands::team_channel_join(const Call&, Session& session, TeamChannelJoinArgs& args) {
  zc::State& state = session.state->state;
  auto w = zc::team::require_member(state, args.team);
  if (!w) return fail(std::move(w.error()));
  // Already being in the channel counts as success, and no request is posted. A channel that is
  // known but inactive goes on to the checks below.
  if (auto c = state.conversations.find(args.channel); c != state.conversations.end() && c->second.active)
    return Null{};
  if (zc::team::my_role(state, args.team) == zc::TeamRole::guest)
    return fail(zc::Error::invalid("guests join channels only when someone adds them"));
  const auto not_public = [] {
    return fail(zc::Error::invalid("that is not a public channel of this workspace"));
  };
  const auto is_private = [] {
    return fail(zc::Error::invalid("that channel is private: a member has to add you"));
  };
  const auto is_archived = [] { return fail(zc::Error::invalid("that channel is archived")); };
  auto entry = w->team_dir.find(args.channel);
  if (entry == w->team_dir.end()) return not_public();
  // Where a log exists, its rules are consulted first, and a channel it does not list is refused
  // even if the directory has it. The directory's flags are still checked afterwards, so both have
  // to show the channel as public and not archived; without a log the directory alone decides.
  if (const zc::LogState* st = zc::team_log::state_of(state, args.team)) {
    auto rules = st->channels.find(args.channel);
    if (rules == st->channels.end()) return not_public();
    // Private is tested before archived, so a channel that is both is reported as private.
    if (!rules->second.public_) return is_private();
    if (rules->second.archived) return is_archived();
  }
  if (!entry->second.public_) return is_private();
  if (entry->second.archived) return is_archived();

  const std::uint64_t now = zc::now_ms();
  zc::payload::TeamJoin ask;
  ask.channel = args.channel;
  ask.ts = now;
  const auto bytes = zc::Payload{std::move(ask)}.serialize();
  // The group loaded is that of the workspace, not of the channel, since this account is not in
  // the channel and could not post there.
  auto group = zc::load_group(state, args.team);
  if (!group) return fail(std::move(group.error()));
  if (auto sent = zc::post_to_conversation(state, *session.client, **group, bytes); !sent)
    return fail(std::move(sent.error()));
  // Noted only after the post went out. Asking again overwrites the earlier note, so each channel
  // has one pending entry with the latest time.
  state.teams.pending.insert_or_assign(args.channel, zc::team::Pending{args.team, now});
  if (auto saved = state.save(); !saved) return fail(std::move(saved.error()));
  return Null{};
}

// Changes the flag in three places, in order of weight: the signed log, the channel's details,
// then the workspace directory. The log decides whether the change is allowed, so a refusal there
// stops everything before the other two are touched.
Result<Null> commands::channel_set_public(const Call&, Session& session, ChannelSetPublicArgs& args) {
  auto team = zc::team::workspace_channel(session, args.channel);
  if (!team) return fail(std::move(team.error()));
  // Only the public flag is filled in; the two empty options leave the remaining settings unstated
  // in this operation.
  if (auto done = zc::team::authorize_and_append(
          session, *team,
          channel_op(zc::Op::Channel{args.channel, false, args.public_, std::nullopt, std::nullopt}));
      !done)
    return fail(std::move(done.error()));
  // The lock is taken only now, for the local state and the posts; the log step above runs without
  // it and works from the session.
  std::lock_guard lock(session.state->lock);
  zc::State& state = session.state->state;
  zc::ConvDetails change;
  change.public_ = args.public_;
  // An error that is not worth retrying ends the command here, before the directory is announced,
  // although the log entry already stands.
  if (auto set = zc::workspace::set_meta_field(state, *session.client, args.channel, change); !set) {
    // The log's record carries the flag to every member's device: details that could not go now
    // fail nothing.
    if (!zc::team::worth_retrying(set.error())) return fail(std::move(set.error()));
    zc::log::warn(kChannelsLog, "team: a channel's details: " + set.error().to_string());
  }
  // A failure here is only logged, as the change itself is recorded by then.
  if (auto told = zc::team::announce_directory(state, *session.client, *team, {}, {}); !told)
    zc::log::warn(kChannelsLog, "team directory: " + told.error().to_string());
  return Null{};
}

// The log is the only place this rule is written, so a successful append completes the command.
// The same operation type as for the public flag is used, with just the posting rule filled in.
Result<Null> commands::channel_set_posting(const Call&, Session& session, ChannelSetPostingArgs& args) {
  auto team = zc::team::workspace_channel(session, args.channel);
  if (!team) return fail(std::move(team.error()));
  if (auto done = zc::team::authorize_and_append(
          session, *team,
          channel_op(zc::Op::Channel{args.channel, false, std::nullopt, std::nullopt, args.posting}));
      !done)
    return fail(std::move(done.error()));
  return Null{};
}

// One operation covers both directions: args.on makes the account a channel admin or takes that
// away. The account is normalized before anything is looked up, so a malformed one is refused
// early and the log receives a single spelling.
Result<Null> commands::channel_set_admin(const Call&, Session& session, ChannelSetAdminArgs& args) {
  const std::string_view trimmed = zc::text::trim(args.account);
  auto account = zc::team_log::normalize_account(trimmed);
  if (!account) return fail(zc::Error::invalid(std::string(trimmed) + " is not user@home"));
  auto team = zc::team::workspace_channel(session, args.channel);
  if (!team) return fail(std::move(team.error()));
  if (auto done = zc::team::authorize_and_append(
          session, *team, channel_op(zc::Op::ChannelAdmin{args.channel, *account, args.on}));
      !done)
    return fail(std::move(done.error()));
  return Null{};
}

}  // namespace app
