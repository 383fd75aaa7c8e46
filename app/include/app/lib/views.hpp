// What the read commands do to the stored conversations and messages before the page sees them.
// Each works on a State whose client-state lock the caller holds and changes nothing stored.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zolt_client/records/message/conversation.hpp"
#include "zolt_client/records/message/message.hpp"
#include "zolt_client/state/state.hpp"

namespace app {

// How long a reader waits for the client-state lock before it answers from the state as last
// saved.
inline constexpr std::chrono::milliseconds kReadWait{40};

// Runs `read` (const State&, State* live) on the live state under the client-state lock. When an
// operation holds the lock past a moment (a send waiting on the network), it runs on the state as
// last saved instead (`live` null), so what the page draws does not wait for the network: every
// finished change is saved, so that state holds each of them and nothing half done. That state
// is read from a reader of the database without its messages (every list empty): `read` looks at
// no message. `read_state_whole` reads them all, for the readers that look through every list.
template <class F>
auto read_state(zolt_client::SharedState& shared, F&& read) {
  if (shared.lock.try_lock_for(kReadWait)) {
    std::lock_guard lock(shared.lock, std::adopt_lock);
    return read(std::as_const(shared.state), &shared.state);
  }
  if (shared.state.view)
    if (auto saved = shared.state.view->read())
      return read(saved->state, static_cast<zolt_client::State*>(nullptr));
  std::lock_guard lock(shared.lock);
  return read(std::as_const(shared.state), &shared.state);
}
template <class F>
auto read_state_whole(zolt_client::SharedState& shared, F&& read) {
  if (shared.lock.try_lock_for(kReadWait)) {
    std::lock_guard lock(shared.lock, std::adopt_lock);
    return read(std::as_const(shared.state), &shared.state);
  }
  if (shared.state.view)
    if (auto saved = shared.state.view->read_whole())
      return read(saved->state, static_cast<zolt_client::State*>(nullptr));
  std::lock_guard lock(shared.lock);
  return read(std::as_const(shared.state), &shared.state);
}
// The same for the messages of one conversation: `read` (const State&, State* live, const
// Message::List* saved) gets, as last saved, the small members and that conversation's rows read
// by their index (`saved`); live, none (the live state holds them).
template <class F>
auto read_conversation(zolt_client::SharedState& shared, std::string_view conversation, F&& read) {
  auto live = [&] {
    std::lock_guard lock(shared.lock, std::adopt_lock);
    return read(std::as_const(shared.state), &shared.state,
                static_cast<const zolt_client::Message::List*>(nullptr));
  };
  if (shared.lock.try_lock_for(kReadWait)) return live();
  if (shared.state.view)
    if (auto saved = shared.state.view->read()) {
      const zolt_client::Message::List list =
          shared.state.view->read_list(conversation).value_or(zolt_client::Message::List{});
      return read(saved->state, static_cast<zolt_client::State*>(nullptr), &list);
    }
  shared.lock.lock();
  return live();
}

// Whether a message of the state as last saved has expired since (the live state's expiry sweep
// removes such messages before every view).
bool expired_since_saved(const zolt_client::Message& m);

// Copies of every stored conversation, newest `last_ts` first (equal times in id order). A copy
// keeps its workspace reference only while that workspace's own group is stored, active and of
// kind team, and while the workspace has no established log or its log lists the conversation
// as a channel (or the conversation is that group itself). Stored records are not changed.
std::vector<zolt_client::ConversationInfo> conversation_list(const zolt_client::State& state);

// A message as the page receives it: why someone else's task request cannot be answered now
// recomputed, and its attachment key emptied.
zolt_client::Message for_page(const zolt_client::State& state, zolt_client::Message m);

}  // namespace app
