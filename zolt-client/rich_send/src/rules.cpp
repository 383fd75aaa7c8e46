/*
 * Holds the plain rules that rich sends check and compute with: text, reaction and timer limits,
 * the moment a message expires, the fallback text of a task request and the roster digests. They
 * keep no state, and only the expiry reads the clock. Both digests go through the same sort, join
 * and hash helpers, so the order in which members are given makes no difference.
 */
#include "zolt_client/rich_send/rules.hpp"

#include <algorithm>
#include <limits>

#include "crypto/crypto.hpp"
#include "zolt_client/attachments/clean.hpp"
#include "zolt_client/base/text.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_proto/encoding.hpp"

namespace zolt_client::rich_send {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::string joined_sorted(std::vector<std::string> members) {
  std::sort(members.begin(), members.end());
  std::string out;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i) out += ',';
    out += members[i];
  }
  return out;
}

std::string digest_b64(std::string_view text) {
  return zolt_proto::b64_encode(crypto::sha256(crypto::view(text)));
}

}  // namespace

std::optional<std::uint64_t> expiry_ms(std::uint64_t ts, std::optional<std::uint64_t> ttl) {
  if (!ttl) return std::nullopt;
  const std::uint64_t base = std::min(now_ms(), ts);
  // This step and the next stop at kMax instead of wrapping round to an early expiry. With ts 5000
  // and a ttl of 60 seconds the result is 5000 + 60 * 1000 = 65000.
  const std::uint64_t span = *ttl > kMax / 1000 ? kMax : *ttl * 1000;
  return base > kMax - span ? kMax : base + span;
}

std::expected<std::optional<std::uint64_t>, Error> timer_preset(std::optional<std::uint64_t> seconds) {
  // No timer and zero both mean off, which is a success holding an empty optional, not an error.
  if (!seconds || *seconds == 0) return std::optional<std::uint64_t>{};
  switch (*seconds) {
    case 300:
    case 3600:
    case 86400:
    case 604800:
    case 2419200:
      return seconds;
    default:
      return std::unexpected(Error::invalid("disappearing timer must be a preset"));
  }
}

std::expected<void, Error> check_text(std::string_view text) {
  if (text.size() > kMaxTextBytes || zolt_client::text::is_blank(text))
    return std::unexpected(Error::invalid("messages are 1.." + std::to_string(kMaxTextBytes) + " bytes"));
  return {};
}

bool valid_reaction(std::string_view text) {
  // The empty text needs its own refusal, as all_of holds for an empty range.
  if (text.empty() || text.size() > 48) return false;
  auto chars = attachments::utf8_chars(text);
  if (!chars || chars->size() > 12) return false;
  // Starting at U+00A0 refuses ASCII and the C1 controls, even inside a longer reaction.
  return std::all_of(chars->begin(), chars->end(), [](char32_t c) { return c >= 0xA0; });
}

std::string task_request_fallback(const TaskRequest& request, std::string_view typed) {
  std::string head;
  if (!text::is_blank(typed)) {
    // Only the end is trimmed, so the options line follows the text directly.
    head = std::string(text::trim_end(typed));
  } else {
    head = request.title;
  }
  std::vector<std::string> entries;
  for (const auto& o : request.options) entries.push_back(o.label + " [" + o.key + "]");
  if (request.free_text) entries.emplace_back("a typed answer");
  std::string options;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) options += " \xC2\xB7 ";
    options += entries[i];
  }
  return head + "\nOptions: " + options + "\n(answer in ZOLT 0.11 or later)";
}

std::string timer_roster_digest(std::vector<std::string> members) {
  return digest_b64(joined_sorted(std::move(members)));
}

std::string profile_roster_digest(std::uint64_t picture_ts, std::uint64_t removed_at,
                                  std::vector<std::string> members) {
  return digest_b64(std::to_string(picture_ts) + "|" + std::to_string(removed_at) + "|" +
                    joined_sorted(std::move(members)));
}

}  // namespace zolt_client::rich_send
