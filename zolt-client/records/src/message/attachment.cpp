#include "zolt_client/message/attachment.hpp"

#include "zolt_client/message/reads.hpp"

namespace zolt_client {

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
  w.key("att");
  jsonrec::Codec<std::optional<Attachment>>::write(w, att);
}

}  // namespace zolt_client

// The record, compiled once here.
namespace zolt_client {
JSONREC_DEFINE(Attachment)
}  // namespace zolt_client
