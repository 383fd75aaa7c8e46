// `send_rich`: a text with mentions (accounts, everyone, user groups), a thread and a reply.
#include <algorithm>
#include <mutex>

#include "app/workspace_mode/commands.hpp"
#include "zolt_client/base/text.hpp"
#include "zolt_client/messaging/outbox.hpp"
#include "zolt_client/rich_send/post.hpp"
#include "zolt_client/state/client.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state_ops/outbox.hpp"
#include "zolt_client/state_ops/posting.hpp"
#include "zolt_client/state_ops/replies.hpp"
#include "zolt_client/team/tree.hpp"

namespace app {

namespace {

namespace zc = zolt_client;

constexpr std::size_t kMaxMentions = 50;
constexpr std::size_t kMaxRichText = 16384;

std::string too_many_mentions() {
  return "at most " + std::to_string(kMaxMentions) + " mentions";
}

}  // namespace

Result<zc::Message> commands::send_rich(const Call& call, Session& session, SendRichArgs& args) {
  if (args.mentions.size() > kMaxMentions) return fail(zc::Error::invalid(too_many_mentions()));
  std::vector<std::string> mentions;
  for (const auto& sent : args.mentions) {
    auto m = zc::team::tree::mention_target(sent);
    if (!m) return fail(zc::Error::invalid(sent + " is not user@home or *"));
    if (std::find(mentions.begin(), mentions.end(), *m) == mentions.end()) mentions.push_back(std::move(*m));
  }
  std::vector<std::string> handles;
  for (const auto& m : mentions)
    if (m.starts_with('@')) handles.push_back(m.substr(1));
  if (!handles.empty()) {
    std::lock_guard lock(session.state->lock);
    for (const auto& handle : handles) {
      auto members = zc::group_members(session.state->state, args.conversation, handle);
      if (!members) return fail(zc::Error::invalid("there is no user group @" + handle + " here"));
      std::vector<std::string> fresh;
      for (const auto& a : *members)
        if (std::find(mentions.begin(), mentions.end(), a) == mentions.end()) fresh.push_back(a);
      // A group too big for the list is refused rather than left out unseen.
      if (mentions.size() + fresh.size() > kMaxMentions) return fail(zc::Error::invalid(too_many_mentions()));
      mentions.insert(mentions.end(), fresh.begin(), fresh.end());
    }
  }
  if (zc::text::is_blank(args.text) || args.text.size() > kMaxRichText)
    return fail(zc::Error::invalid("messages are 1..16384 bytes"));

  std::optional<std::string> root;
  if (args.thread) {
    std::lock_guard lock(session.state->lock);
    const auto t = session.state->state.messages.find(args.conversation, *args.thread);
    if (!t) return fail(zc::Error::not_found());
    if (t->system) return fail(zc::Error::invalid("system lines have no thread"));
    root = t->thread ? *t->thread : *args.thread;
  }
  std::optional<std::string> target = args.reply_to ? args.reply_to : root;
  // On disk before the next text is taken in; what still waits in the conversation goes first,
  // and what the outbox gives up on there is told, as the worker tells it.
  auto sent = zc::outbox::send_text(
      session, args.conversation, args.text, std::move(target),
      zc::OutRich{root, std::move(mentions), std::nullopt}, [&] { call.tell_taken_in(); },
      [&call](std::vector<zc::ClientEvent> events) { call.app.emit(kEventsEvent, zc::events_json(events)); });
  if (!sent) return fail(std::move(sent.error()));
  zc::Message m = std::move(*sent);
  if (m.att) m.att->key.clear();
  return m;
}

}  // namespace app
