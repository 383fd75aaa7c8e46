// Channels outside workspaces, and the title and topic of any conversation, told to every member
// as the conversation's details.
#include "app/lib/commands.hpp"
#include "zolt_client/base/text.hpp"
#include "zolt_client/send/start.hpp"
#include "zolt_client/state/governance.hpp"
#include "zolt_client/state_ops/posting.hpp"
#include "zolt_client/team/meta.hpp"
#include "zolt_client/team/operations.hpp"
#include "zolt_client/team_log/rules.hpp"
#include "zolt_client/team_log/workspace.hpp"

namespace app {

namespace {

namespace zc = zolt_client;

// A workspace's own name and topic are its log's: every member's device puts the log's back over
// a change that only travels as details, and reports one from someone who is no admin. So the
// change is judged here by that same rule and goes into the log first.
std::expected<void, zc::Error> into_workspace_log(zc::State& state, const zc::net::Client& api,
                                                  const std::string& conversation,
                                                  const zc::ConvDetails& change) {
  const zc::team::Governed governed = zc::team::team_of_conversation(state, conversation);
  if (governed.kind != zc::team::Governed::Kind::workspace) return {};
  const zc::LogState* rules = zc::team_log::state_of(state, governed.team);
  if (!rules) return {};
  if (auto ok = zc::team::ensure_allowed(zc::team_log::is_admin(*rules, state.my_user_id()),
                                         "not allowed: renaming the workspace (admins only)");
      !ok)
    return ok;
  zc::Op op;
  op.value = zc::Op::Set{change.title, change.topic, std::nullopt};
  return zc::team::authorize_and_append(state, api, governed.team, op);
}

Result<Null> set_detail(Session& session, const std::string& conversation, const zc::ConvDetails& change) {
  zc::State& state = session.state->state;
  const zc::net::Client& api = *session.client;
  if (auto can = zc::check_can_post(state, conversation); !can) return fail(std::move(can.error()));
  auto c = state.conversations.find(conversation);
  if (c == state.conversations.end()) return fail(zc::Error::not_found());
  const std::string title = c->second.title, topic = c->second.topic;
  if (auto logged = into_workspace_log(state, api, conversation, change); !logged)
    return fail(std::move(logged.error()));
  // A log record imposes the new name at once: the details judge the change against the name as
  // it was, so the line says what changed, and the log's name is imposed again afterwards.
  const std::string logged_title = c->second.title, logged_topic = c->second.topic;
  c->second.title = title;
  c->second.topic = topic;
  auto set = zc::workspace::set_meta_field(state, api, conversation, change);
  if (!set) {
    c->second.title = logged_title;
    c->second.topic = logged_topic;
    return fail(std::move(set.error()));
  }
  return Null{};
}

}  // namespace

Result<std::string> commands::channel_create(const Call&, Session& session, ChannelCreateArgs& args) {
  auto name = zc::team_log::normalize_name(zc::text::trim(args.name));
  if (!name) return fail(std::move(name.error()));
  auto topic = zc::team_log::check_topic(zc::text::trim(args.topic));
  if (!topic) return fail(std::move(topic.error()));
  zc::ConvDetails details;
  details.title = *name;
  if (!topic->empty()) details.topic = *topic;
  details.kind = zc::ConvKind::channel;
  auto started =
      zc::start_conversation(session.state->state, *session.client, zc::workspace::announcer(*session.client),
                             args.accounts, *name, details, std::nullopt);
  if (!started) return fail(std::move(started.error()));
  return std::move(started->id);
}

Result<Null> commands::conv_rename(const Call&, Session& session, ConvRenameArgs& args) {
  auto title = zc::team_log::normalize_name(zc::text::trim(args.title));
  if (!title) return fail(std::move(title.error()));
  zc::ConvDetails change;
  change.title = std::move(*title);
  return set_detail(session, args.conversation, change);
}

Result<Null> commands::conv_set_topic(const Call&, Session& session, ConvSetTopicArgs& args) {
  auto topic = zc::team_log::check_topic(zc::text::trim(args.topic));
  if (!topic) return fail(std::move(topic.error()));
  zc::ConvDetails change;
  change.topic = std::move(*topic);
  return set_detail(session, args.conversation, change);
}

}  // namespace app
