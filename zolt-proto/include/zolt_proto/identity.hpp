#pragma once
// Device identities "account@home/device", user ids "account@home" and the rules their parts follow.
// Parts are compared as exact bytes: nothing folds case or normalises Unicode.

#include <expected>
#include <string>
#include <string_view>

#include "zolt_proto/error.hpp"

namespace zolt_proto {

// A parsed device identity. The views point into the parsed text, which must outlive them.
struct Identity {
  std::string_view account;
  std::string_view home;
  std::string_view device;
};

// A parsed user id, viewing the parsed text like Identity.
struct UserId {
  std::string_view account;
  std::string_view home;
};

inline constexpr std::size_t kMaxPartBytes = 128;

// 1 to 128 bytes of UTF-8 without control characters (U+0000..U+001F, U+007F..U+009F), Unicode
// White_Space characters, "/" or "@". Text that is not valid UTF-8 is refused.
bool valid_part(std::string_view text);

// Whether a home may begin or end with ".": refused everywhere but in the identities of MLS
// credentials, whose own check accepts it.
enum class HomeEdges { refused, accepted };

// A valid part holding a ".", no ASCII capital, and (unless accepted) neither starting nor ending
// with ".".
bool check_home(std::string_view text, HomeEdges edges = HomeEdges::refused);

// Both fail with ProtoError::InvalidIdentity carrying the whole input.
[[nodiscard]] std::expected<Identity, ProtoError> parse_identity(std::string_view text,
                                                                 HomeEdges edges = HomeEdges::refused);
[[nodiscard]] std::expected<UserId, ProtoError> parse_user_id(std::string_view text);

// "account@home" of a device identity, or the error of parse_identity.
[[nodiscard]] std::expected<std::string, ProtoError> user_id_of(std::string_view device_identity);

}  // namespace zolt_proto
