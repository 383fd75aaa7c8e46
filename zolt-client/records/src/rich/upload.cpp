/*
 * Reads and writes a BlobExpiry as the array [id, expires], and defines the JSON shape of
 * PendingUpload, which is keyed by field name. Nothing in the array names its elements, so write
 * and read must keep the same order.
 */
#include "zolt_client/records/rich/upload.hpp"

namespace jsonrec {

void Codec<zolt_client::BlobExpiry>::write(Writer& w, const zolt_client::BlobExpiry& v) {
  w.begin_array();
  w.string(v.id);
  w.unsigned_(v.expires);
  w.end_array();
}

Result<void> Codec<zolt_client::BlobExpiry>::read(Source& s, zolt_client::BlobExpiry& out) {
  if (auto r = detail::expect_kind(s, Kind::array, expected()); !r) return r;
  if (auto r = s.enter_array(); !r) return r;
  for (std::size_t i = 0; i < 2; ++i) {
    auto more = s.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    // `i` is the number of elements already read, so ["a"] is reported with length 1.
    if (!*more) return std::unexpected(s.place(errors::invalid_length(i, expected())));
    // The values go straight into `out`, so a failure on the second element leaves `id` already
    // replaced.
    auto r = i == 0 ? Codec<std::string>::read(s, out.id) : Codec<std::uint64_t>::read(s, out.expires);
    if (!r) return r;
  }
  return s.leave_array();
}

}  // namespace jsonrec

// The record, compiled once here.
namespace zolt_client::inline records {
constexpr auto PendingUpload::json_table() {
  using jsonrec::field;
  using P = PendingUpload;
  // The fields from `tmp` to `size` have no default; those from `thumb` on do.
  return jsonrec::record<P>(
      "PendingUpload", field("tmp", &P::tmp), field("key", &P::key), field("digest", &P::digest),
      field("ct", &P::ct), field("name", &P::name), field("mime", &P::mime), field("size", &P::size),
      field("thumb", &P::thumb).or_default(), field("w", &P::w).or_default(), field("h", &P::h).or_default(),
      field("dur", &P::dur).or_default(), field("caption", &P::caption).or_default(),
      field("forwarded", &P::forwarded).or_default(), field("ttl", &P::ttl).or_default(),
      field("blob", &P::blob).or_default(), field("note", &P::note).or_default(),
      field("wave", &P::wave).or_default());
}
JSONREC_DEFINE(PendingUpload)
}  // namespace zolt_client::inline records
