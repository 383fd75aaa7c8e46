// Channels outside workspaces, and the title and topic of any conversation, told to every member
// as the conversation's details.
#include "app/workspace_mode/commands.hpp"
#include "zolt_client/base/text.hpp"
#include "zolt_client/send/start.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/team/conversations.hpp"
#include "zolt_client/team/meta.hpp"
#include "zolt_client/team_log/rules.hpp"

namespace app {

namespace zc = zolt_client;

Result<std::string> commands::channel_create(const Call& call, Locked& locked, ChannelCreateArgs& args) {
  auto name = zc::team_log::normalize_name(zc::text::trim(args.name));
  if (!name) return fail(std::move(name.error()));
  auto topic = zc::team_log::check_topic(zc::text::trim(args.topic));
  if (!topic) return fail(std::move(topic.error()));
  zc::ConvDetails details;
  details.title = *name;
  if (!topic->empty()) details.topic = *topic;
  details.kind = zc::ConvKind::channel;
  // The claims, the Welcome and the details leave without the lock, each once what it needs is on
  // disk.
  zc::ReleaseAtNetwork release(locked.state);
  auto started = zc::start_conversation(locked.state, *locked.session.client,
                                        zc::team::workspace_mode::announcer(*locked.session.client),
                                        args.accounts, *name, details, std::nullopt);
  if (!started) return fail(std::move(started.error()));
  // A step of it waits (its Welcome for the server's answer, or its details to be told): the
  // next round, woken now, carries it on.
  if (started->waiting || started->under_way) call.app.state().poll_wake.raise();
  return std::move(started->id);
}

Result<Null> commands::conv_rename(const Call&, Locked& locked, ConvRenameArgs& args) {
  auto title = zc::team_log::normalize_name(zc::text::trim(args.title));
  if (!title) return fail(std::move(title.error()));
  zc::ConvDetails change;
  change.title = std::move(*title);
  if (auto set = zc::team::set_details(locked.state, *locked.session.client, args.conversation, change); !set)
    return fail(std::move(set.error()));
  return Null{};
}

Result<Null> commands::conv_set_topic(const Call&, Locked& locked, ConvSetTopicArgs& args) {
  auto topic = zc::team_log::check_topic(zc::text::trim(args.topic));
  if (!topic) return fail(std::move(topic.error()));
  zc::ConvDetails change;
  change.topic = std::move(*topic);
  if (auto set = zc::team::set_details(locked.state, *locked.session.client, args.conversation, change); !set)
    return fail(std::move(set.error()));
  return Null{};
}

}  // namespace app
