#pragma once
// Small checks of times, texts and server answers before they are stored or shown, and the order
// of a workspace's channel rows.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/bytes.hpp"
#include "zolt_client/base/error.hpp"
#include "zolt_client/net/gif.hpp"

namespace zolt_client::inline state_ops {
inline constexpr std::uint64_t kMaxAheadMs = 31622400000;  // 366 days
// A moment after now and at most 366 days ahead, else "pick a time in the future, at most a year ahead".
[[nodiscard]] std::expected<void, Error> check_time(std::uint64_t at);
// Not blank, at most 16384 bytes.
bool valid_text(std::string_view text);

namespace gifs {
inline constexpr std::size_t kMaxItems = 50;
inline constexpr std::size_t kMaxTitleChars = 140;
inline constexpr std::size_t kMaxIdBytes = 64;
inline constexpr std::size_t kMaxMediaNameBytes = 4096;
// "/v1/gifs/media/{name}.{hex}" with a name of letters, digits, "-" and "_".
bool is_media_path(std::string_view path);
// At most six ASCII digits (the empty text too).
bool is_page_position(std::string_view pos);
// Items with the server's own media paths and a short id, at most 50, titles without control
// characters cut to 140 characters, and `next` only as a page position.
net::GifPage clean_page(net::GifPage page);
// "video/mp4", "image/gif" or "image/webp" by the leading bytes.
std::optional<std::string_view> media_mime(crypto::ByteView bytes);
}  // namespace gifs

// Default channels first, then by the full Unicode lower case of the name as UTF-8 bytes; equal
// names tie (false both ways).
bool channel_row_before(bool a_default, std::string_view a_name, bool b_default, std::string_view b_name);
template <class Row>
bool channel_row_before(const Row& a, const Row& b) {
  return channel_row_before(a.default_, a.name, b.default_, b.name);
}
}  // namespace zolt_client::inline state_ops
