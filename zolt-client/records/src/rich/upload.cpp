#include "zolt_client/rich/upload.hpp"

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
    if (!*more) return std::unexpected(s.place(errors::invalid_length(i, expected())));
    auto r = i == 0 ? Codec<std::string>::read(s, out.id) : Codec<std::uint64_t>::read(s, out.expires);
    if (!r) return r;
  }
  return s.leave_array();
}

}  // namespace jsonrec

// The record, compiled once here.
namespace zolt_client {
JSONREC_DEFINE(PendingUpload)
}  // namespace zolt_client
