/*
 * Builds the request paths for GIF configuration, search and trending, and fetches each through
 * signed_json as a typed record or an Error. The path functions do the escaping, so callers of
 * gif_search and gif_trending pass plain text; text that is already escaped would be escaped
 * twice. The json_table definitions at the end tie the record members to their JSON keys.
 */
#include "zolt_client/net/gif.hpp"

#include "zolt_client/net/request.hpp"

namespace zolt_client::net {

namespace {
std::string with_pos(std::string path, std::string_view pos) {
  // The "&" relies on the path already having its "?" part, as both callers' paths do. A limit of
  // 20 with pos "a b" ends in "limit=20&pos=a%20b"; an empty pos adds nothing.
  if (!pos.empty()) path.append("&pos=").append(percent_encode(pos));
  return path;
}
}  // namespace

std::string gif_config_path() {
  return "/v1/gifs/config";
}

std::string gif_search_path(std::string_view q, std::uint32_t limit, std::string_view pos) {
  return with_pos("/v1/gifs/search?q=" + percent_encode(q) + "&limit=" + std::to_string(limit), pos);
}

std::string gif_trending_path(std::uint32_t limit, std::string_view pos) {
  return with_pos("/v1/gifs/trending?limit=" + std::to_string(limit), pos);
}

std::expected<GifService, Error> gif_config(const Client& client) {
  return signed_json<GifService>(client, gif_config_path());
}

std::expected<GifPage, Error> gif_search(const Client& client, std::string_view q, std::uint32_t limit,
                                         std::string_view pos) {
  return signed_json<GifPage>(client, gif_search_path(q, limit, pos));
}

std::expected<GifPage, Error> gif_trending(const Client& client, std::uint32_t limit, std::string_view pos) {
  return signed_json<GifPage>(client, gif_trending_path(limit, pos));
}

}  // namespace zolt_client::net

// The records of this area, compiled once here.
namespace zolt_client::net {
auto GifService::json_table() {
  using jsonrec::field;
  return jsonrec::record<GifService>("GifService", field("enabled", &GifService::enabled),
                                     field("provider", &GifService::provider).or_default());
}
// An auto return type is known only once the body has been read, so the table stands before
// anything that uses it.
JSONREC_DEFINE(GifService)
auto GifItem::json_table() {
  using jsonrec::field;
  return jsonrec::record<GifItem>(
      "GifItem", field("id", &GifItem::id), field("w", &GifItem::w), field("h", &GifItem::h),
      field("preview", &GifItem::preview), field("mp4", &GifItem::mp4).or_default(),
      field("gif", &GifItem::gif).or_default(), field("title", &GifItem::title).or_default());
}
JSONREC_DEFINE(GifItem)
auto GifPage::json_table() {
  using jsonrec::field;
  return jsonrec::record<GifPage>("GifPage", field("results", &GifPage::results),
                                  field("next", &GifPage::next).or_default());
}
JSONREC_DEFINE(GifPage)
}  // namespace zolt_client::net
