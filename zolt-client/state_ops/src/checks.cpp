/*
 * Stateless rules for input: whether a chosen time lies ahead, whether a text can be used, which
 * GIF paths and pages are accepted, what kind of media some bytes hold, and how two channel rows
 * sort. Apart from the clock read in check_time, results depend on the arguments alone. clean_page
 * runs the path and position checks over a whole page and drops or trims what fails instead of
 * rejecting the page.
 */
#include "zolt_client/state_ops/checks.hpp"

#include <algorithm>

#include "zolt_client/base/saturate.hpp"
#include "zolt_client/base/text.hpp"
#include "zolt_client/base/unicode.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state_ops/incoming.hpp"

namespace zolt_client::inline state_ops {

// The present moment is refused and the far limit itself is accepted. The saturating sum keeps
// that limit from wrapping round to a small number.
std::expected<void, Error> check_time(std::uint64_t at) {
  const std::uint64_t now = now_ms();
  if (now < at && at <= saturating_add(now, kMaxAheadMs)) return {};
  return std::unexpected(Error::invalid("pick a time in the future, at most a year ahead"));
}

bool valid_text(std::string_view text) {
  return !text::is_blank(text) && text.size() <= kMaxBodyBytes;
}

namespace gifs {

namespace {
constexpr std::string_view kMediaPrefix = "/v1/gifs/media/";

bool name_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_';
}
bool hex_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}
bool starts_at(crypto::ByteView b, std::size_t at, std::string_view sig) {
  // The size test comes first so that std::equal cannot read past the end of b; a buffer that is
  // too short simply does not match.
  return b.size() >= at + sig.size() &&
         std::equal(sig.begin(), sig.end(), b.begin() + at,
                    [](char c, std::uint8_t x) { return static_cast<std::uint8_t>(c) == x; });
}
}  // namespace

bool is_media_path(std::string_view path) {
  if (!path.starts_with(kMediaPrefix)) return false;
  const std::string_view rest = path.substr(kMediaPrefix.size());
  if (rest.size() > kMaxMediaNameBytes) return false;
  const auto dot = rest.find('.');
  // The split is at the first dot, so a second dot lands in the hex part and fails there: "ab.1f"
  // passes, while ".1f", "ab." and "ab.1f.2" do not.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == rest.size()) return false;
  return std::ranges::all_of(rest.substr(0, dot), name_char) &&
         std::ranges::all_of(rest.substr(dot + 1), hex_char);
}

bool is_page_position(std::string_view pos) {
  // An empty position passes, because all_of holds when there are no characters.
  return pos.size() <= 6 && std::ranges::all_of(pos, [](char c) { return c >= '0' && c <= '9'; });
}

net::GifPage clean_page(net::GifPage page) {
  std::erase_if(page.results, [](const net::GifItem& item) {
    if (!is_media_path(item.preview) || (!item.mp4 && !item.gif)) return true;
    // One bad path drops the whole item, even when its other format is fine.
    if (item.mp4 && !is_media_path(*item.mp4)) return true;
    if (item.gif && !is_media_path(*item.gif)) return true;
    return item.id.size() > kMaxIdBytes;
  });
  // Cut after the filter, so dropped items do not use up places on the page.
  if (page.results.size() > kMaxItems) page.results.resize(kMaxItems);
  for (auto& item : page.results) item.title = text::strip_control_chars(item.title, kMaxTitleChars);
  if (page.next && !is_page_position(*page.next)) page.next.reset();
  return page;
}

std::optional<std::string_view> media_mime(crypto::ByteView b) {
  if (b.size() >= 12 && starts_at(b, 4, "ftyp")) return "video/mp4";
  if (starts_at(b, 0, "GIF87a") || starts_at(b, 0, "GIF89a")) return "image/gif";
  if (b.size() >= 12 && starts_at(b, 0, "RIFF") && starts_at(b, 8, "WEBP")) return "image/webp";
  return std::nullopt;
}

}  // namespace gifs

bool channel_row_before(bool a_default, std::string_view a_name, bool b_default, std::string_view b_name) {
  // Default rows come first, and names decide only between rows with the same flag. Equal rows
  // give false both ways, as a sort comparator must.
  if (a_default != b_default) return a_default;
  const std::string a = text::to_lower_full(a_name);
  const std::string b = text::to_lower_full(b_name);
  // std::string compares its chars as unsigned bytes (char_traits<char>::lt), shorter first.
  return a < b;
}

}  // namespace zolt_client::inline state_ops
