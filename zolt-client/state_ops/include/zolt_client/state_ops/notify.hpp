#pragma once
// Whether someone else's message should be told to the user, why, and whether loudly.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zolt_client/records/message/conversation.hpp"
#include "zolt_client/records/message/message.hpp"
#include "zolt_client/records/workspace/prefs.hpp"

namespace zolt_client::inline state_ops::notify {

struct Decision {
  std::string reason;  // "request", "person", "mention", "keyword" or "message"
  bool loud = false;
  friend bool operator==(const Decision&, const Decision&) = default;
};

// `now` in unix milliseconds; `minute` of the local day, 0..1439.
std::optional<Decision> decide(const WorkspacePrefs& prefs, const ConversationInfo& conv, const Message& m,
                               std::string_view own, std::uint64_t now, std::uint16_t minute);

// A keyword (trimmed, full Unicode lower case) that occurs in the lower-cased text with no
// letter, number or "_" on either side.
bool keyword_match(const std::vector<std::string>& keywords, std::string_view text);

// The minute of the local day of a unix time in milliseconds.
std::uint16_t local_minute(std::uint64_t ms);

// The mail-link encoder: like the URL encoder, but "@" is kept.
std::string percent_encode_mailto(std::string_view text);

}  // namespace zolt_client::inline state_ops::notify
