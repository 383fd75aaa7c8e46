// The GIF service of the messaging server: its setting, pages of search results or trending GIFs,
// and the media files, fetched for the page (which has no network of its own) and for sending.
// Every operation works over the session's shared API client alone, never the client state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/bytes.hpp"
#include "zolt_client/base/error.hpp"
#include "zolt_client/net/gif.hpp"
#include "zolt_client/net/request.hpp"

namespace app::gifs {

inline constexpr std::uint32_t kPageSize = 24;      // what `gif_search` asks for
inline constexpr std::uint32_t kMaxPageSize = 50;   // the page sizes taken: 1 to 50
inline constexpr std::size_t kMaxQueryChars = 100;  // after the white space is normalised
inline constexpr std::size_t kMaxMediaBytes = std::size_t{8} << 20;

// The query's words joined by single spaces.
std::string normalize_query(std::string_view q);

[[nodiscard]] std::expected<zolt_client::net::GifService, zolt_client::Error> service(
    const zolt_client::net::Client& api);
// A cleaned page; an empty page without a request for a query of white space only.
[[nodiscard]] std::expected<zolt_client::net::GifPage, zolt_client::Error> search(
    const zolt_client::net::Client& api, std::string_view q, std::optional<std::string_view> pos,
    std::uint32_t limit);
[[nodiscard]] std::expected<zolt_client::net::GifPage, zolt_client::Error> trending(
    const zolt_client::net::Client& api, std::optional<std::string_view> pos, std::uint32_t limit);

// One media file: its bytes (at most 8 MiB) and the type recognised from them.
struct Media {
  crypto::Bytes bytes;
  std::string mime;
};
// An unsigned GET of the API base URL followed by a media path.
[[nodiscard]] std::expected<Media, zolt_client::Error> media(const zolt_client::net::Client& api,
                                                             std::string_view path);

}  // namespace app::gifs
