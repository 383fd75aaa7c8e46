// The thread pane and the pins: one thread, the pinned messages in pin order, and pinning for
// everyone with a stamp per message, so the last change wins alike on every device.
#include <algorithm>

#include "app/lib/commands.hpp"
#include "zolt_client/records/payload/payload.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/client.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state_ops/changes.hpp"
#include "zolt_client/state_ops/incoming.hpp"
#include "zolt_client/state_ops/keeping.hpp"
#include "zolt_client/state_ops/posting.hpp"

namespace app {

namespace {

namespace zc = zolt_client;

// The copy the page gets: the task-request note refreshed, no attachment key.
zc::Message shown(const zc::State& state, zc::Message m) {
  zc::explain_request_block(state, m);
  if (m.att) m.att->key.clear();
  return m;
}

}  // namespace

Result<zc::Message::List> commands::thread_messages(const Call&, Session& session, ThreadMessagesArgs& args) {
  zc::State& state = session.state->state;
  zc::expire_before_view(state);
  zc::Message::List roots, replies;
  state.messages.for_each(args.conversation, [&](const zc::Message& m) {
    if (m.id == args.root)
      roots.push_back(shown(state, m));
    else if (m.thread == args.root)
      replies.push_back(shown(state, m));
  });
  std::stable_sort(replies.begin(), replies.end(), [](const auto& a, const auto& b) { return a.ts < b.ts; });
  roots.insert(roots.end(), std::make_move_iterator(replies.begin()), std::make_move_iterator(replies.end()));
  return roots;
}

Result<zc::Message::List> commands::pinned_messages(const Call&, Session& session, ConversationArgs& args) {
  const zc::State& state = session.state->state;
  zc::Message::List out;
  auto c = state.conversations.find(args.conversation);
  if (c == state.conversations.end()) return out;
  for (const auto& id : c->second.pins)
    if (const auto m = state.messages.find(args.conversation, id)) out.push_back(shown(state, *m));
  return out;
}

Result<Null> commands::pin(const Call&, Session& session, PinArgs& args) {
  zc::State& state = session.state->state;
  // The pin leaves without the lock, in the conversation's turn; it is applied here once it went.
  zc::ReleaseAtNetwork release(state);
  zc::ConversationTurn turn(state, args.conversation);
  turn.wait();
  if (auto may = zc::check_can_post(state, args.conversation); !may) return fail(std::move(may.error()));
  const auto m = state.messages.find(args.conversation, args.message);
  if (!m || m->system) return fail(zc::Error::not_found());
  const auto& stamps = state.conversations.at(args.conversation).meta_ts;
  const auto held = stamps.find("pin:" + args.message);
  const std::uint64_t ts = std::max(zc::now_ms(), held == stamps.end() ? 1 : held->second + 1);
  auto group = zc::load_group(state, args.conversation);
  if (!group) return fail(std::move(group.error()));
  const auto bytes =
      zc::Payload{zc::payload::Pin{zc::payload::version, args.message, args.on, ts}}.serialize();
  if (auto sent = zc::post_to_conversation(state, *session.client, **group, bytes); !sent)
    return fail(std::move(sent.error()));
  if (zc::pin_keys(state, args.conversation, args.message, args.on, ts))
    zc::push_system_line(state, args.conversation,
                         zc::pin_line(state, args.conversation, "You", args.message, args.on), ts);
  if (auto saved = state.save(); !saved) return fail(std::move(saved.error()));
  return Null{};
}

}  // namespace app
