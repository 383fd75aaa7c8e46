// A workspace's channels: creating one, asking to join a public one, and the rules of each
// (public or private, who posts, its admins), kept in the workspace's signed log.
#include <mutex>

#include "app/workspaces/accounts.hpp"
#include "app/workspaces/commands.hpp"
#include "app/workspaces/undo.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_client/base/text.hpp"
#include "zolt_client/messaging/forget.hpp"
#include "zolt_client/records/payload/payload.hpp"
#include "zolt_client/rich_send/text.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/client.hpp"
#include "zolt_client/state/governance.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/team/conversations.hpp"
#include "zolt_client/team/directory.hpp"
#include "zolt_client/team/lookups.hpp"
#include "zolt_client/team/meta.hpp"
#include "zolt_client/team/operations.hpp"
#include "zolt_client/team/view.hpp"
#include "zolt_client/team_log/rules.hpp"

namespace app {

namespace {

namespace zc = zolt_client;

constexpr std::string_view kChannelsLog = "app::workspaces";

// Wraps one kind of operation in an `Op`: the argument becomes the `value` alternative and
// whatever else `Op` holds keeps its default. The two commands below hand the result straight to
// `authorize_and_append`.
zc::Op channel_op(auto value) {
  zc::Op op;
  op.value = std::move(value);
  return op;
}

}  // namespace

// Handed to `create_channel` as a function pointer, for taking back a conversation whose creation
// is undone. It returns nothing, so a failed removal goes to the log as a warning and does not
// reach the caller.
void workspaces::forget_made(zc::State& state, const zc::net::Client& api, std::string_view conversation) {
  if (auto gone = zc::forget_conversation(state, api, conversation); !gone)
    zc::log::warn(kChannelsLog, "team: undoing a creation: " + gone.error().to_string());
}

// The name is judged by what `strip_channel_hash` leaves of it, so text that is empty after
// stripping counts as missing. The stripped form serves this test alone and is then dropped.
std::optional<std::string> commands::TeamChannelCreateArgs::check() {
  if (workspaces::strip_channel_hash(name).empty()) return workspaces::name_missing("channel");
  return std::nullopt;
}

Result<std::string> commands::team_channel_create(const Call& call, Session& session,
                                                  TeamChannelCreateArgs& args) {
  const std::string topic(zc::text::trim(args.topic));
  // Setting the disappearing timer and undoing a half-made channel are both passed in as
  // functions. The topic goes in already trimmed, while the name goes in as sent.
  auto made = zc::team::create_channel(session, &zc::rich_send::set_disappearing, args.team, args.name, topic,
                                       args.public_, workspaces::collect_accounts(args.accounts), false,
                                       &workspaces::forget_made);
  if (!made) return fail(std::move(made.error()));
  // A step of its making waits for the server's answer: the channel says so (`conversation_waiting`)
  // until the next round, woken now, goes on with it.
  if (made->waiting) call.app.state().poll_wake.raise();
  return std::move(made->id);
}

// Success means that the request was made, not that this account is in the channel; no channel
// data comes back.
Result<Null> commands::team_channel_join(const Call&, Locked& locked, TeamChannelJoinArgs& args) {
  if (auto asked =
          zc::team::ask_to_join_channel(locked.state, *locked.session.client, args.team, args.channel);
      !asked)
    return fail(std::move(asked.error()));
  return Null{};
}

Result<Null> commands::channel_set_public(const Call&, Session& session, ChannelSetPublicArgs& args) {
  if (auto set = zc::team::set_channel_public(session, args.channel, args.public_); !set)
    return fail(std::move(set.error()));
  return Null{};
}

// The operation belongs in the log of the workspace, not of the channel, so `workspace_channel`
// has to find that workspace first. Its error is returned before anything is appended.
Result<Null> commands::channel_set_posting(const Call&, Session& session, ChannelSetPostingArgs& args) {
  auto team = zc::team::workspace_channel(session, args.channel);
  if (!team) return fail(std::move(team.error()));
  // The two empty optionals keep this operation to the posting rule: it carries no value for the
  // settings they stand for.
  if (auto done = zc::team::authorize_and_append(
          session, *team,
          channel_op(zc::Op::Channel{args.channel, false, std::nullopt, std::nullopt, args.posting}));
      !done)
    return fail(std::move(done.error()));
  return Null{};
}

// The account is checked before the channel is looked up, so a malformed account is reported even
// when the channel is unknown too. One operation serves both directions, with `args.on` as the
// switch.
Result<Null> commands::channel_set_admin(const Call&, Session& session, ChannelSetAdminArgs& args) {
  // A view into `args.account`: that string must stay unchanged until the error text below has
  // been built from it.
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
