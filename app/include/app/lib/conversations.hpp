// The page's read commands over the stored conversations: the conversation and message lists,
// contacts and their verification, safety numbers, the activity feed and message search. None of
// them sends anything; only `set_verified`, `accept_key_change` (which applies what the contact
// sent while its change was pending) and `refuse_key_change` (which drops it) save.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/lib/dispatch.hpp"
#include "app/lib/results.hpp"
#include "zolt_client/state/state.hpp"

namespace app {

inline constexpr std::size_t kActivityLimit = 200;
inline constexpr std::size_t kSearchLimit = 100;
inline constexpr std::size_t kMaxListed = 500;  // neither list ever answers more

// Mentions of this account by others and reactions of others to this account's messages, newest
// first (equal times in conversation, message and reacting-account order), at most
// min(limit, 500). Only conversations with a stored record count.
std::vector<ActivityItem> activity_feed(const zolt_client::State& state, std::size_t limit);

// The query trimmed, split at runs of white space and lower-cased.
std::vector<std::string> search_terms(std::string_view query);
// Stored messages (no system lines, no deleted ones) whose body, a space and the attachment name,
// lower-cased, contain every term; newest first, at most min(limit, 500), prepared for the page.
// Runs the expiry sweep first.
std::vector<SearchHit> search(zolt_client::State& state, const std::vector<std::string>& terms,
                              std::optional<std::string_view> conversation, std::size_t limit);

}  // namespace app
