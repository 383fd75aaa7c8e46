#pragma once
// The plain rules of the rich sends: message expiry, the disappearing-timer presets, the text and
// reaction limits, the fallback body of a task request and the roster digests that tell the
// maintenance step whether a conversation has seen the current timer or picture.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zolt_client/base/error.hpp"
#include "zolt_client/records/message/task.hpp"

namespace zolt_client::rich_send {

inline constexpr std::size_t kMaxTextBytes = 16384;
inline constexpr std::uint64_t kRefreshInterval = 604800;  // a key refresh is due after 7 days
inline constexpr std::uint32_t kWidenAfter = 199;          // partial sends in a row before one goes to all

// ts + ttl seconds, from the earlier of ts and now, saturating; none without a timer.
std::optional<std::uint64_t> expiry_ms(std::uint64_t ts, std::optional<std::uint64_t> ttl);

// 0 and none are "off"; otherwise one of 300, 3600, 86400, 604800, 2419200. The timer to store,
// or Invalid "disappearing timer must be a preset".
[[nodiscard]] std::expected<std::optional<std::uint64_t>, Error> timer_preset(
    std::optional<std::uint64_t> seconds);

// 1 to 16384 bytes holding something other than white space; Invalid "messages are 1..16384 bytes".
[[nodiscard]] std::expected<void, Error> check_text(std::string_view text);

// 1 to 48 bytes, at most 12 characters, each U+00A0 or above.
bool valid_reaction(std::string_view text);

// The body that carries a task request for devices that cannot show one.
std::string task_request_fallback(const TaskRequest& request, std::string_view typed);

// Standard base64 of SHA-256 over the member identities sorted bytewise and joined by ",".
std::string timer_roster_digest(std::vector<std::string> members);
// The same over "{picture ts}|{removed_at}|{sorted members}".
std::string profile_roster_digest(std::uint64_t picture_ts, std::uint64_t removed_at,
                                  std::vector<std::string> members);

}  // namespace zolt_client::rich_send
