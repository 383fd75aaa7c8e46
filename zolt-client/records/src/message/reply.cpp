/*
 * Builds and limits the quoted preview of a reply, checks reaction emoji and converts both
 * records. An optional reply has a strict and a lenient reader, and a reaction map that does not
 * fit its type is read as an empty one.
 */
#include "zolt_client/records/message/reply.hpp"

#include "zolt_client/base/text.hpp"
#include "zolt_client/records/message/reads.hpp"

namespace zolt_client::inline records {

namespace {
constexpr std::string_view ellipsis = "\xE2\x80\xA6";  // U+2026
}

std::string ReplyRef::make_preview(std::string_view text) {
  const auto head = text::first_scalars(text, preview_chars);
  std::string out(head);
  // head is a prefix of text, so fewer bytes mean that something was cut. Text of exactly
  // preview_chars scalars stays whole; one scalar more gives preview_chars scalars and the
  // ellipsis.
  if (head.size() < text.size()) out.append(ellipsis);
  return out;
}

std::string ReplyRef::cut_received_preview(std::string_view preview) {
  // The extra scalar leaves room for the ellipsis, so a preview from make_preview() passes
  // unchanged.
  return std::string(text::first_scalars(preview, preview_chars + 1));
}

jsonrec::Result<ReplyRef> ReplyRef::from_content(const jsonrec::Content& c) {
  return jsonrec::from_content<ReplyRef>(c);
}

jsonrec::Result<std::optional<ReplyRef>> ReplyRef::read_strict_option(jsonrec::Source& s) {
  return reads::strict_option<ReplyRef>(s);
}

jsonrec::Result<std::optional<ReplyRef>> ReplyRef::deserialize_option(jsonrec::Source& s) {
  return reads::lenient_option<ReplyRef>(s);
}

void ReplyRef::serialize_field(jsonrec::Writer& w, const std::optional<ReplyRef>& reply) {
  w.key("reply");
  jsonrec::Codec<std::optional<ReplyRef>>::write(w, reply);
}

bool Reaction::valid_emoji(std::string_view emoji) {
  if (emoji.empty() || emoji.size() > max_emoji_bytes) return false;
  if (text::scalar_count(emoji) > max_emoji_chars) return false;
  // This refuses ASCII too: a keycap emoji that starts with the digit 1 (U+0031) does not pass.
  return !text::has_scalar_below(emoji, 0xA0);
}

jsonrec::Result<Reaction::Map> Reaction::read_map(const nlohmann::json& v) {
  return jsonrec::from_value<Map>(v);
}

jsonrec::Result<Reaction::Map> Reaction::deserialize_map(jsonrec::Source& s) {
  // Taking the whole value first leaves the source past it even when the map is bad, so reading
  // can go on; only a value that cannot be taken is an error.
  auto whole = s.take_value();
  if (!whole) return std::unexpected(std::move(whole.error()));
  auto map = read_map(*whole);
  return map ? std::move(*map) : Map{};
}

}  // namespace zolt_client::inline records

// The records of this area, compiled once here.
namespace zolt_client::inline records {
constexpr auto ReplyRef::json_table() {
  using jsonrec::field;
  return jsonrec::record<ReplyRef>("ReplyRef", field("id", &ReplyRef::id), field("from", &ReplyRef::from),
                                   field("preview", &ReplyRef::preview));
}
JSONREC_DEFINE(ReplyRef)
constexpr auto Reaction::json_table() {
  using jsonrec::field;
  return jsonrec::record<Reaction>("Reaction", field("emoji", &Reaction::emoji), field("ts", &Reaction::ts));
}
JSONREC_DEFINE(Reaction)
}  // namespace zolt_client::inline records
