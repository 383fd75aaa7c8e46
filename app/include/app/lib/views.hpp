// What the read commands do to the stored conversations and messages before the page sees them.
// Each works on a State whose client-state lock the caller holds and changes nothing stored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zolt_client/message/conversation.hpp"
#include "zolt_client/message/message.hpp"
#include "zolt_client/state/state.hpp"

namespace app {

// Copies of every stored conversation, newest `last_ts` first (equal times in id order). A copy
// keeps its workspace reference only while that workspace's own group is stored, active and of
// kind team, and while the workspace has no established log or its log lists the conversation
// as a channel (or the conversation is that group itself). Stored records are not changed.
std::vector<zolt_client::ConversationInfo> conversation_list(const zolt_client::State& state);

// A message as the page receives it: why someone else's task request cannot be answered now
// recomputed, and its attachment key emptied.
zolt_client::Message for_page(const zolt_client::State& state, zolt_client::Message m);

}  // namespace app
