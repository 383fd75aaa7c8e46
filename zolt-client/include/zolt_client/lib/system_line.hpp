#pragma once
// Lines the client itself writes into a conversation: timer changes, pins, membership and
// workspace events.

#include <cstdint>
#include <string>
#include <string_view>

#include "zolt_client/message/message.hpp"

namespace zolt_client {

struct State;

// Appends a line holding `text` at `ts` (new 16-digit id, no sender, never mine) to the
// conversation's messages, creating its list when there is none; returns a copy.
Message push_system_line(State& state, std::string_view conversation, std::string text, std::uint64_t ts);

}  // namespace zolt_client
