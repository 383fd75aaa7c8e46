// `gif_service`, `gif_search` and `gif_send`: the GIF panel's commands over the messaging server's
// GIF service. Pages and media pass through here, checked, so the page only ever handles the
// server's own media paths; a GIF to send is fetched into memory and goes out as an attachment.
#include "app/rich/gifs.hpp"

#include <algorithm>
#include <memory>

#include "app/rich/commands.hpp"
#include "app/rich/records.hpp"
#include "app/rich/transfer.hpp"
#include "zolt_client/attachments/io.hpp"
#include "zolt_client/base/text.hpp"
#include "zolt_client/messaging/outbox.hpp"
#include "zolt_client/net/http.hpp"
#include "zolt_client/rich_send/send_file.hpp"
#include "zolt_client/state_ops/checks.hpp"

namespace app {

namespace gifs {

// Drops white space at both ends and turns each run of it inside into one space: "  happy \t cat "
// becomes "happy cat". A query of white space alone comes out empty, which `search` relies on.
std::string normalize_query(std::string_view q) {
  std::string out;
  std::size_t i = 0;
  bool gap = false;
  while (i < q.size()) {
    const std::size_t start = i;
    // `next_scalar` moves `i` past the character it reads, so `start` to `i` are that character's
    // bytes. They are copied as they stand, multi-byte characters included.
    const char32_t c = zolt_client::text::next_scalar(q, i);
    if (zolt_client::text::is_white_space(c)) {
      gap = true;
      continue;
    }
    // The space is written only once another character follows, which is why none is left at the
    // end; the test for an empty `out` keeps one from the start.
    if (gap && !out.empty()) out.push_back(' ');
    gap = false;
    out.append(q.substr(start, i - start));
  }
  return out;
}

namespace {

// Brings the limit into 1 to kMaxPageSize: 0 becomes 1, and anything above the maximum becomes the
// maximum.
std::uint32_t clamp_limit(std::uint32_t limit) {
  return limit == 0 ? 1 : std::min(limit, kMaxPageSize);
}

// An empty position counts as none; any other must be a page position.
std::expected<std::string_view, zolt_client::Error> checked_pos(std::optional<std::string_view> pos) {
  // The empty view stands for the first page, so callers hand on `*p` without telling the two
  // cases apart.
  if (!pos || pos->empty()) return std::string_view{};
  if (!zolt_client::gifs::is_page_position(*pos))
    return std::unexpected(zolt_client::Error::invalid("bad page position"));
  return *pos;
}

// `search` and `trending` both return through here, so no page reaches the commands without
// `clean_page`. An error passes on unchanged.
std::expected<zolt_client::net::GifPage, zolt_client::Error> cleaned(
    std::expected<zolt_client::net::GifPage, zolt_client::Error> page) {
  if (!page) return page;
  return zolt_client::gifs::clean_page(std::move(*page));
}

constexpr std::string_view kTooLarge = "that GIF is too large";

}  // namespace

std::expected<zolt_client::net::GifService, zolt_client::Error> service(const zolt_client::net::Client& api) {
  return zolt_client::net::gif_config(api);
}

std::expected<zolt_client::net::GifPage, zolt_client::Error> search(const zolt_client::net::Client& api,
                                                                    std::string_view q,
                                                                    std::optional<std::string_view> pos,
                                                                    std::uint32_t limit) {
  const std::string words = normalize_query(q);
  // Nothing left to search for is an empty page, not an error, and costs no request.
  if (words.empty()) return zolt_client::net::GifPage{};
  // Counted after normalizing and in characters, not bytes: extra spaces do not use up the limit,
  // and an accented letter of two bytes counts once.
  if (zolt_client::text::scalar_count(words) > kMaxQueryChars)
    return std::unexpected(zolt_client::Error::invalid("searches are at most " +
                                                       std::to_string(kMaxQueryChars) + " characters"));
  auto p = checked_pos(pos);
  if (!p) return std::unexpected(std::move(p.error()));
  return cleaned(zolt_client::net::gif_search(api, words, clamp_limit(limit), *p));
}

std::expected<zolt_client::net::GifPage, zolt_client::Error> trending(const zolt_client::net::Client& api,
                                                                      std::optional<std::string_view> pos,
                                                                      std::uint32_t limit) {
  auto p = checked_pos(pos);
  if (!p) return std::unexpected(std::move(p.error()));
  return cleaned(zolt_client::net::gif_trending(api, clamp_limit(limit), *p));
}

// The path is checked before it is joined to the server's address. The reply is then judged in
// order: status, size, completeness and last the type, so the error names the first thing that
// went wrong.
std::expected<Media, zolt_client::Error> media(const zolt_client::net::Client& api, std::string_view path) {
  if (!zolt_client::gifs::is_media_path(path))
    return std::unexpected(zolt_client::Error::invalid("not a GIF media path"));
  auto base = zolt_client::net::media_http_client();
  if (!base) return std::unexpected(std::move(base.error()));
  // The media client's own settings, its body cap lowered to the largest GIF: the buffer never
  // grows past it, whether or not the reply declares a length.
  zolt_client::net::HttpOptions options = base->options();
  // Set before `create`, because the client is built from these options. A body beyond the cap is
  // reported through `body_too_large`, tested below.
  options.max_body = kMaxMediaBytes;
  auto http = zolt_client::net::HttpClient::create(options);
  if (!http) return std::unexpected(std::move(http.error()));
  zolt_client::net::HttpRequest request;
  request.url = api.base_url() + std::string(path);
  auto reply = http->send(request);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Tested ahead of the general status check, so that a missing GIF gives "not found" rather than
  // a server error.
  if (reply->status == 404) return std::unexpected(zolt_client::Error::not_found());
  if (!zolt_client::net::is_success(reply->status))
    return std::unexpected(zolt_client::Error::server(reply->status, "GIF media unavailable"));
  // Must come before the type check: the first bytes of a cut body could still look like a proper
  // GIF.
  if (reply->body_too_large) return std::unexpected(zolt_client::Error::invalid(std::string(kTooLarge)));
  if (reply->body_failed)
    return std::unexpected(zolt_client::Error::network(std::string(zolt_client::net::kUnreadBody)));
  // The type is read from the body itself, and the reply's own content type is not consulted.
  // `gif_send` uses the result for the file's name and type.
  auto mime = zolt_client::gifs::media_mime(reply->body);
  if (!mime)
    return std::unexpected(zolt_client::Error::protocol("the GIF service sent something that is not a GIF"));
  return Media{std::move(reply->body), std::string(*mime)};
}

}  // namespace gifs

namespace {

// A pixel size the attachment keeps: 1 to 10000.
std::optional<std::uint32_t> kept_size(std::uint32_t v) {
  // A size outside the range is dropped, not clamped: 0 or 10001 gives no value, and the GIF is
  // still sent without that dimension.
  if (v >= 1 && v <= 10000) return v;
  return std::nullopt;
}

// Takes the type found by `gifs::media`; whatever is neither WebP nor MP4 gets the .gif name.
std::string gif_file_name(std::string_view mime) {
  if (mime == "image/webp") return "gif.webp";
  if (mime == "video/mp4") return "gif.mp4";
  return "gif.gif";
}

}  // namespace

std::optional<std::string> commands::GifSendArgs::check() {
  // `sent` is the page's raw value. It is parsed here so that the command itself works only with a
  // well-formed `item`; the error text names the argument and the command.
  auto read = zolt_client::net::GifItem::from_value(sent);
  if (!read) return "invalid args `item` for command `gif_send`: " + read.error().text();
  item = std::move(*read);
  return std::nullopt;
}

Result<zolt_client::net::GifService> commands::gif_service(const Call&, Session& session, NoArgs&) {
  auto s = gifs::service(*session.client);
  if (!s) return fail(std::move(s.error()));
  return std::move(*s);
}

Result<zolt_client::net::GifPage> commands::gif_search(const Call&, Session& session, GifSearchArgs& args) {
  std::optional<std::string_view> pos;
  // `pos` is only a view into `args`, which outlives both calls below.
  if (args.pos) pos = *args.pos;
  // A blank search box shows the trending page. `is_blank` is asked first, so `gifs::search` gets
  // only queries with something in them.
  auto page = zolt_client::text::is_blank(args.q)
                  ? gifs::trending(*session.client, pos, gifs::kPageSize)
                  : gifs::search(*session.client, args.q, pos, gifs::kPageSize);
  if (!page) return fail(std::move(page.error()));
  return std::move(*page);
}

Result<zolt_client::Message> commands::gif_send(const Call& call, Session& session, GifSendArgs& args) {
  App& app = call.app;
  // Copied so that the progress callback owns its tag and does not depend on `args`; the app is
  // captured by reference.
  const std::string tag = args.tag;
  zolt_client::attachments::Progress progress = [&app, tag](std::uint64_t done, std::uint64_t total) {
    app.emit(rich::kTransferEvent,
             jsonrec::to_string(rich::TransferProgress{tag, rich::TransferDir::up, done, total}));
  };
  // The mp4 first, then the gif; the first one fetched and checked is sent.
  std::expected<gifs::Media, zolt_client::Error> fetched =
      std::unexpected(zolt_client::Error::invalid("this GIF has no file to send"));
  // Pointers to the two optionals, so neither is copied. With no path at all the error set above
  // stands. If the tries fail, the last one's error is reported: the gif's when both were tried,
  // the mp4's when there is no gif.
  for (const auto* path : {&args.item.mp4, &args.item.gif}) {
    if (!*path) continue;
    fetched = gifs::media(*session.client, **path);
    if (fetched) break;
  }
  if (!fetched) return fail(std::move(fetched.error()));
  zolt_client::attachments::Outgoing out;
  out.conversation = args.conversation;
  // Name and type follow the file really fetched, not the one asked for first: when the mp4 fails
  // and the gif arrives, the attachment is named as a gif.
  out.file.name = gif_file_name(fetched->mime);
  out.file.mime = fetched->mime;
  // The size comes from the bytes in hand, not from anything the item claims.
  out.file.size = fetched->bytes.size();
  out.file.w = kept_size(args.item.w);
  out.file.h = kept_size(args.item.h);
  out.file.note = "gif";
  out.reply_to = args.reply_to;
  // The attachment is read from memory, so no plain copy of the GIF is written to disk here for
  // sending.
  out.source = std::make_unique<zolt_client::attachments::MemorySource>(crypto::to_secret(fetched->bytes));
  auto sent = zolt_client::rich_send::send_file(session, std::move(out), &zolt_client::outbox::send_claimed,
                                                progress);
  if (!sent) return fail(std::move(sent.error()));
  return rich::without_key(std::move(*sent));
}

}  // namespace app
