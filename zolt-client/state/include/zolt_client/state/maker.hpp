#pragma once
// Who made a conversation, as this device learnt it when the conversation came to it: this account
// for one it started, and for one it joined as it was made (its first epoch), the account of the
// group's first member, the one who made the group. Nothing for a conversation this device came
// into later. Kept with the state beside the groups.

#include <optional>
#include <string>
#include <string_view>

#include "zolt_client/state/fwd.hpp"

namespace zolt_client::inline state {

void note_maker(State& state, std::string_view conversation, const std::string& account);
std::optional<std::string> maker_of(const State& state, std::string_view conversation);
void forget_maker(State& state, std::string_view conversation);

}  // namespace zolt_client::inline state
