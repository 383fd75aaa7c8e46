// Unicode helpers for the limits the records and their checks count in characters.
// A character is a Unicode scalar value; ill-formed UTF-8 counts one character per bad byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zolt_client::inline base::text {

// Number of Unicode scalar values in `s`.
std::size_t scalar_count(std::string_view s);

// The first `n` characters of `s` (all of `s` when it is shorter).
std::string_view first_scalars(std::string_view s, std::size_t n);

// The Unicode White_Space property.
bool is_white_space(char32_t c);
// The Unicode control characters (general category Cc): below U+0020 and U+007F to U+009F.
bool is_control(char32_t c);

// `s` without leading and trailing White_Space characters.
std::string_view trim(std::string_view s);
// `s` without trailing White_Space characters.
std::string_view trim_end(std::string_view s);
// True when `s` holds no character other than White_Space.
bool is_blank(std::string_view s);
// True when any character of `s` is a control character.
bool has_control(std::string_view s);
// True when any character of `s` is White_Space or a control character.
bool has_white_space_or_control(std::string_view s);
// True when any character of `s` lies below `floor` (ill-formed bytes count as below).
bool has_scalar_below(std::string_view s, char32_t floor);

inline constexpr std::size_t kMaxTokenIdBytes = 64;
// 1 to `kMaxTokenIdBytes` bytes, each an ASCII letter, digit, '-' or '_'.
bool is_token_id(std::string_view s);

// Cleaned copies bounded to `n` characters; skipped characters do not count towards `n`, and a
// character is always copied whole.
// Only "-", ASCII digits and ASCII letters (case kept).
std::string keep_id_chars(std::string_view s, std::size_t n);
// Every character but the controls U+0000..U+001F and U+007F..U+009F.
std::string strip_control_chars(std::string_view s, std::size_t n);
// The first `n` characters.
std::string take_chars(std::string_view s, std::size_t n);

// Decodes the character at `i`, moving `i` past it; ill-formed input yields U+FFFD for one byte.
char32_t next_scalar(std::string_view s, std::size_t& i);

}  // namespace zolt_client::inline base::text
