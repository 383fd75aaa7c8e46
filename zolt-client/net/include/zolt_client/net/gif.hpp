#pragma once
// The GIF service's records: its configuration, pages of results and the items. They travel in a
// loop: read from the messaging server, written to the page, and an item the person picks comes
// back from the page as an already parsed value. The records carry what the service sent; media
// paths, lengths and characters are checked by the code that shows or sends an item.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jsonrec/jsonrec.hpp"
#include "zolt_client/base/error.hpp"
#include "zolt_client/net/fwd.hpp"

namespace zolt_client::net {

struct GifService {
  bool enabled = false;
  std::optional<std::string> provider;  // null and absent both mean none; written as null

  static auto json_table();
  JSONREC_RECORD(GifService)
  bool operator==(const GifService&) const = default;
};

struct GifItem {
  std::string id;
  std::uint32_t w = 0;  // w and h give the cell's aspect ratio
  std::uint32_t h = 0;
  std::string preview;  // media paths under "/v1/gifs/media/"
  std::optional<std::string> mp4;
  std::optional<std::string> gif;
  std::string title;  // may be absent (empty), never null

  static auto json_table();
  // `from_value` reads the page's `item` argument of `gif_send`: the parse has already reduced a
  // repeated key to one value, and its errors carry no place.
  JSONREC_RECORD(GifItem)
  bool operator==(const GifItem&) const = default;
};

struct GifPage {
  std::vector<GifItem> results;     // one unreadable item fails the page
  std::optional<std::string> next;  // the following page's position, passed back as `pos`

  static auto json_table();
  JSONREC_RECORD(GifPage)
  bool operator==(const GifPage&) const = default;
};

// Request paths of the service; `q` and `pos` are percent-encoded, an empty `pos` is left out.
std::string gif_config_path();
std::string gif_search_path(std::string_view q, std::uint32_t limit, std::string_view pos = {});
std::string gif_trending_path(std::uint32_t limit, std::string_view pos = {});

// The signed GETs that fetch the records.
[[nodiscard]] std::expected<GifService, Error> gif_config(const Client& client);
std::expected<GifPage, Error> gif_search(const Client& client, std::string_view q, std::uint32_t limit,
                                         std::string_view pos = {});
[[nodiscard]] std::expected<GifPage, Error> gif_trending(const Client& client, std::uint32_t limit,
                                                         std::string_view pos = {});

}  // namespace zolt_client::net
