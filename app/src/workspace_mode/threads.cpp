// The thread pane and the pins: one thread, the pinned messages in pin order, and pinning for
// everyone with a stamp per message, so the last change wins alike on every device.
#include <algorithm>

#include "app/workspace_mode/commands.hpp"
#include "zolt_client/state/client.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/state_ops/incoming.hpp"
#include "zolt_client/state_ops/keeping.hpp"
#include "zolt_client/team/edits.hpp"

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

Result<zc::Message::List> commands::thread_messages(const Call&, Locked& locked, ThreadMessagesArgs& args) {
  zc::State& state = locked.state;
  zc::expire_before_view(state);
  // The root and its replies by their indexes: a thread of a long chat reads only its own rows.
  zc::Message::List out, replies;
  if (auto root = state.messages.find(args.conversation, args.root)) out.push_back(shown(state, *root));
  state.messages.for_each_in_thread(args.conversation, args.root,
                                    [&](const zc::Message& m) { replies.push_back(shown(state, m)); });
  std::stable_sort(replies.begin(), replies.end(), [](const auto& a, const auto& b) { return a.ts < b.ts; });
  out.insert(out.end(), std::make_move_iterator(replies.begin()), std::make_move_iterator(replies.end()));
  return out;
}

Result<zc::Message::List> commands::pinned_messages(const Call&, Locked& locked, ConversationArgs& args) {
  const zc::State& state = locked.state;
  zc::Message::List out;
  auto c = state.conversations.find(args.conversation);
  if (c == state.conversations.end()) return out;
  for (const auto& id : c->second.pins)
    if (const auto m = state.messages.find(args.conversation, id)) out.push_back(shown(state, *m));
  return out;
}

Result<Null> commands::pin(const Call&, Locked& locked, PinArgs& args) {
  if (auto pinned = zc::team::pin_message(locked.state, *locked.session.client, args.conversation,
                                          args.message, args.on);
      !pinned)
    return fail(std::move(pinned.error()));
  return Null{};
}

}  // namespace app
