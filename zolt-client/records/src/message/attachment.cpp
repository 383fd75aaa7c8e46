/*
 * Reads and writes attachment records through one field table. The content, strict-option and
 * lenient-option readers return a Result, while the writer adds a whole member to an object its
 * caller has already opened.
 */
#include "zolt_client/records/message/attachment.hpp"

#include "zolt_client/records/message/reads.hpp"

namespace zolt_client::inline records {

jsonrec::Result<Attachment> Attachment::from_content(const jsonrec::Content& c) {
  return jsonrec::from_content<Attachment>(c);
}

jsonrec::Result<std::optional<Attachment>> Attachment::read_strict_option(jsonrec::Source& s) {
  return reads::strict_option<Attachment>(s);
}

jsonrec::Result<std::optional<Attachment>> Attachment::deserialize_option(jsonrec::Source& s) {
  return reads::lenient_option<Attachment>(s);
}

void Attachment::serialize_field(jsonrec::Writer& w, const std::optional<Attachment>& att) {
  // The key goes out before `att` is looked at, so an empty optional still produces a member.
  w.key("att");
  jsonrec::Codec<std::optional<Attachment>>::write(w, att);
}

}  // namespace zolt_client::inline records

// The record, compiled once here.
namespace zolt_client::inline records {
constexpr auto Attachment::json_table() {
  using jsonrec::field;
  using A = Attachment;
  // The seven fields from `id` to `ct` have no default, so a value lacking one does not read.
  // `expires`, `downloaded` and `owner` have no skip_if_absent: unlike `thumb` to `wave`, they are
  // written even when unset.
  return jsonrec::record<A>(
      "Attachment", field("id", &A::id), field("key", &A::key), field("digest", &A::digest),
      field("name", &A::name), field("mime", &A::mime), field("size", &A::size), field("ct", &A::ct),
      field("thumb", &A::thumb).or_default().skip_if_absent(),
      field("w", &A::w).or_default().skip_if_absent(), field("h", &A::h).or_default().skip_if_absent(),
      field("dur", &A::dur).or_default().skip_if_absent(),
      field("caption", &A::caption).or_default().skip_if_absent(),
      field("note", &A::note).or_default().skip_if_absent(),
      field("wave", &A::wave).or_default().skip_if_absent(), field("expires", &A::expires).or_default(),
      field("downloaded", &A::downloaded).or_default(), field("owner", &A::owner).or_default());
}
JSONREC_DEFINE(Attachment)
}  // namespace zolt_client::inline records
