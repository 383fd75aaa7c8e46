#pragma once
// Small helpers every part of the client uses.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zolt_client/state/fwd.hpp"

namespace zolt_client::inline state {

// Unix milliseconds of the program clock; 0 before 1970.
std::uint64_t now_ms();
// n random bytes as 2n lower-case hex digits.
std::string random_hex(std::size_t n);
// A random number below `n` (a delay's spread); 0 when `n` is 0.
std::uint64_t random_below(std::uint64_t n);
// The account of an identity, or "" when it does not parse.
std::string user_id_or_empty(std::string_view identity);
// The group's members without this device itself.
std::vector<std::string> recipients(const State& state, const MlsConversation& group);
// The author of a line: the account, or "You (on {device})" for the own account.
std::string sender_label(const State& state, std::string_view sender, std::string_view account);

}  // namespace zolt_client::inline state
