/*
 * Appends a system message with a random id to a conversation's list, creating the list if needed,
 * and returns a copy; saving is left to the caller.
 */
#include "zolt_client/lib/system_line.hpp"

#include "zolt_client/lib/helpers.hpp"
#include "zolt_client/lib/state.hpp"

namespace zolt_client {

Message push_system_line(State& state, std::string_view conversation, std::string text, std::uint64_t ts) {
  Message m;
  m.id = random_hex(8);
  m.ts = ts;
  m.system = std::move(text);
  auto& list = state.messages[std::string(conversation)];
  list.push_back(m);
  return m;
}

}  // namespace zolt_client
