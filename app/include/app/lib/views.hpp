// What the read commands do to the stored conversations and messages before the page sees them.
// Each works on a State whose client-state lock the caller holds and changes nothing stored.
#pragma once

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

// Runs `read` (const State&, State* live) on the state as last committed, read from a reader of
// the database: never behind the client-state lock, so what the page draws waits for no
// operation (every finished change is committed, so that state holds each of them and nothing
// half done). That state is read without its messages (every list empty): `read` looks at no
// message (`CommittedView::for_each` streams them). Only a state never committed (no database
// yet) is read live, under the lock (`live` set).
template <class F>
auto read_state(zolt_client::SharedState& shared, F&& read) {
  if (auto committed = shared.committed.read())
    return read(committed->state, static_cast<zolt_client::State*>(nullptr));
  std::lock_guard lock(shared.lock);
  return read(std::as_const(shared.state), &shared.state);
}
// The same for the messages of one conversation: `read` (const State&, State* live, const
// Message::List* saved) gets, as last committed, the small members and that conversation's rows
// read by their index (`saved`); live, none (the live state holds them).
template <class F>
auto read_conversation(zolt_client::SharedState& shared, std::string_view conversation, F&& read) {
  if (auto committed = shared.committed.read()) {
    const zolt_client::Message::List list =
        shared.committed.read_list(conversation).value_or(zolt_client::Message::List{});
    return read(committed->state, static_cast<zolt_client::State*>(nullptr), &list);
  }
  std::lock_guard lock(shared.lock);
  return read(std::as_const(shared.state), &shared.state,
              static_cast<const zolt_client::Message::List*>(nullptr));
}

// Whether a message of the state as last committed has expired since (the live state's expiry
// sweep removes such messages before every view).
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
