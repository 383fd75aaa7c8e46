#include "zolt_client/net/gif.hpp"

#include "zolt_client/net/request.hpp"

namespace zolt_client::net {

namespace {
std::string with_pos(std::string path, std::string_view pos) {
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
JSONREC_DEFINE(GifService)
JSONREC_DEFINE(GifItem)
JSONREC_DEFINE(GifPage)
}  // namespace zolt_client::net
