// Media URLs: tokens for one attachment each and the range answers served under them.
#include "app/rich/media.hpp"

#include <algorithm>
#include <charconv>

#include "app/lib/app.hpp"
#include "app/rich/commands.hpp"
#include "app/rich/stage.hpp"
#include "zolt_client/attachments/download.hpp"
#include "zolt_client/attachments/format.hpp"
#include "zolt_client/attachments/store.hpp"
#include "zolt_client/state/helpers.hpp"

namespace app {

namespace att = zolt_client::attachments;

namespace {

// Accepts only a text made up wholly of decimal digits that fits 64 bits. "12x", "-5", "+5" and an
// overflowing number all give nothing, because `from_chars` must succeed and also stop at the very
// end.
std::optional<std::uint64_t> media_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Strips spaces and tabs only, the white space HTTP allows around header values.
std::string_view media_trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// A header that cannot be understood is ignored and the whole file answered with 200; only a
// well-formed range that no byte satisfies gives 416. For 1000 bytes, "bytes=200-299" gives 206,
// start 200, length 100.
rich::RangePick rich::pick_range(std::optional<std::string_view> header, std::uint64_t size) {
  const RangePick whole{200, 0, size};
  if (!header) return whole;
  std::string_view h = media_trim(*header);
  if (!h.starts_with("bytes=")) return whole;
  h = media_trim(h.substr(6));
  // Several ranges would need a multipart body: answered whole, as HTTP allows.
  if (h.find(',') != std::string_view::npos) return whole;
  const auto dash = h.find('-');
  if (dash == std::string_view::npos) return whole;
  const std::string_view first = media_trim(h.substr(0, dash)), last = media_trim(h.substr(dash + 1));
  // No first number means the last n bytes. Of 1000 bytes, "bytes=-300" starts at 700;
  // "bytes=-5000" is cut to 1000 and starts at 0, so the subtraction cannot wrap.
  if (first.empty()) {
    auto n = media_number(last);
    if (!n) return whole;
    if (*n == 0 || size == 0) return {416, 0, 0};
    const std::uint64_t len = std::min(*n, size);
    return {206, size - len, len};
  }
  auto start = media_number(first);
  if (!start) return whole;
  // The last byte's index. Size 0 is handled apart because `size - 1` would wrap around; any start
  // then fails the test against `size` below.
  std::uint64_t end = size == 0 ? 0 : size - 1;
  if (!last.empty()) {
    auto e = media_number(last);
    // A backward range such as "500-200" is invalid, not unsatisfiable, so it gets the whole file.
    if (!e || *e < *start) return whole;
    // An end past the file is cut to its last byte: "bytes=900-5000" of 1000 gives end 999 and
    // length 100.
    end = std::min(end, *e);
  }
  // Must precede the last line: with `start` below `size`, `end` is never less than `start`, so
  // the length is at least 1.
  if (*start >= size) return {416, 0, 0};
  return {206, *start, end - *start + 1};
}

// `held_` finds a token and `order_` keeps the order of minting. Both change together under
// `mutex_`, and each token must be in both or in neither.
std::string rich::MediaTokens::mint(const Session& session, std::string conversation, std::string message,
                                    Clock::time_point now, bool saved) {
  std::string token = zolt_client::random_hex(16);
  std::lock_guard lock(mutex_);
  // Makes room before adding, oldest first, so the count never passes kMediaTokensKept. A page
  // still using an evicted URL needs a new one.
  while (order_.size() >= kMediaTokensKept) {
    held_.erase(order_.front());
    order_.pop_front();
  }
  held_.emplace(token,
                Held{{std::move(conversation), std::move(message), saved}, session.state, now + kMediaLife});
  order_.push_back(token);
  return token;
}

std::optional<rich::MediaTokens::Ref> rich::MediaTokens::find(std::string_view token, const Session& session,
                                                              Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = held_.find(std::string(token));
  if (it == held_.end()) return std::nullopt;
  const auto owner = it->second.owner.lock();
  // A token ends at the very moment `until` is reached, when its session's state is gone, or when
  // another session is current, so a URL does not carry over to the next sign-in.
  if (now >= it->second.until || !owner || owner != std::static_pointer_cast<void>(session.state)) {
    held_.erase(it);
    // Without this the dead token would keep its place in `order_` and push out live ones early.
    std::erase(order_, std::string(token));
    return std::nullopt;
  }
  return it->second.ref;
}

// The header's end is inclusive, hence the minus one: start 900, length 100 and size 1000 give
// "bytes 900-999/1000". A 416 names only the size, and a whole answer has no such header.
std::string rich::MediaAnswer::content_range() const {
  if (status == 416) return "bytes */" + std::to_string(size);
  if (status != 206) return {};
  return "bytes " + std::to_string(start) + "-" + std::to_string(start + len - 1) + "/" +
         std::to_string(size);
}

std::expected<std::pair<zolt_client::Attachment, std::filesystem::path>, zolt_client::Error> rich::saved_copy(
    const Session& session, std::string_view id) {
  // The attachment is copied and the path built under the lock, so the caller may use both after
  // it is released. Whether the file exists is not asked here.
  std::lock_guard lock(session.state->lock);
  const auto& items = session.state->state.rich.saved;
  auto it = items.find(std::string(id));
  if (it == items.end() || !it->second.message.att) return std::unexpected(zolt_client::Error::not_found());
  auto path = att::final_path(att::attachments_dir(session.state->state), it->second.message.att->id);
  if (!path) return std::unexpected(std::move(path.error()));
  return std::pair{*it->second.message.att, std::move(*path)};
}

namespace {

// The token's attachment while its message (or saved entry) is there and its file is in the store.
std::expected<std::pair<zolt_client::Attachment, std::filesystem::path>, zolt_client::Error> media_copy(
    const app::Session& session, const rich::MediaTokens::Ref& ref) {
  // For a saved entry `message` holds the saved item's id and the conversation is not used.
  if (!ref.saved) return att::local_copy(session, ref.conversation, ref.message);
  auto copy = rich::saved_copy(session, ref.message);
  if (!copy) return copy;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(copy->second, ec))
    return std::unexpected(
        zolt_client::Error::marked(zolt_client::Error::invalid("this attachment has not been downloaded"),
                                   zolt_client::Error::Mark::NotDownloaded));
  return copy;
}

}  // namespace

// No session, an unknown or expired token and a missing file all return the untouched `out`, so
// the caller cannot tell them apart. On success it carries the session and reference that
// `read_media` needs.
rich::MediaSource rich::open_media(App& app, std::string_view token, std::optional<std::string_view> range) {
  MediaSource out;
  auto session = app.state().current_session();
  if (!session) return out;
  auto ref = app.media().find(token, *session, MediaTokens::Clock::now());
  if (!ref) return out;
  auto local = media_copy(*session, *ref);
  if (!local) return out;
  out.session = std::move(*session);
  out.ref = std::move(*ref);
  out.answer.mime = local->first.mime;
  out.answer.size = local->first.size;
  const RangePick pick = pick_range(range, local->first.size);
  out.answer.status = pick.status;
  out.answer.start = pick.start;
  out.answer.len = pick.len;
  return out;
}

std::expected<crypto::SecretBytes, std::string> rich::read_media(const MediaSource& source,
                                                                 std::uint64_t offset, std::uint64_t len) {
  // Looked up again for every window, so reading stops once the message or its file is gone, even
  // if the answer has already begun.
  auto local = media_copy(source.session, source.ref);
  if (!local) return std::unexpected(std::move(local.error()).to_text());
  auto bytes = att::read_window(std::move(local->first), std::move(local->second), offset,
                                std::min(len, kMaxReadWindow));
  if (!bytes) return std::unexpected(std::move(bytes.error()).to_text());
  return std::move(*bytes);
}

// The copy is looked up before the token is minted, so a failed request does not push an older
// token out.
Result<std::string> commands::attachment_media_url(const Call& call, Session& session, MediaUrlArgs& args) {
  // Only an attachment already in the store gets a URL: the page fetches a conversation's first;
  // a saved one is held.
  const rich::MediaTokens::Ref ref{args.saved.value_or(false) ? std::string() : args.conversation, args.id,
                                   args.saved.value_or(false)};
  if (auto copy = media_copy(session, ref); !copy) return fail(std::move(copy.error()));
  return std::string(rich::kMediaPath) + call.app.media().mint(session, ref.conversation, ref.message,
                                                               rich::MediaTokens::Clock::now(), ref.saved);
}

}  // namespace app
