#pragma once
// Two periodic steps that tell members what MLS does not carry: the own workspace profile, sent
// once per roster of each workspace from one device of the account, with the presence heartbeat;
// and each conversation's bookmark list, sent once per roster from its first member's device. A
// roster is named by its digest; the state keeps the digest each list was last handled for.

#include <cstdint>
#include <string>
#include <vector>

namespace zolt_client {

struct State;
namespace net {
class Client;
}

// The presence is sent again once this many milliseconds have passed since the last time.
inline constexpr std::uint64_t kPresenceEveryMs = 240'000;

// The stored conversations that are workspace groups, in id order.
std::vector<std::string> workspace_groups(const State& state);

// Profile per changed workspace roster and the presence heartbeat; saves when it changed
// something. Failures are warnings ("profile: {}", "presence: {}", "people: save: {}").
void people_step(State& state, const net::Client& api);

// Bookmark lists of the active conversations whose roster changed; saves when a digest was
// stored. Failures are warnings ("bookmarks: {}", "bookmarks: save: {}").
void bookmarks_step(State& state, const net::Client& api);

}  // namespace zolt_client
