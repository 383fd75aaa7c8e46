/*
 * Turns the rich state into JSON and back. Both serialize overloads end in the same codec, and
 * from_str ends in from_value. The parts of the state are separate fields of one record, each
 * marked lenient.
 */
#include "zolt_client/records/rich/rich_state.hpp"

namespace zolt_client::inline records {

void RichState::serialize(std::string& out) const {
  // The stored form is chosen on this path alone; the overload below writes in whatever form the
  // caller's writer has.
  jsonrec::Writer w(out, jsonrec::Form::stored);
  serialize(w);
}

void RichState::serialize(jsonrec::Writer& w) const {
  jsonrec::Codec<RichState>::write(w, *this);
}

RichState RichState::from_value(const nlohmann::json& v) {
  return read_or_keep<RichState>(v, "RichState");
}

// Text that does not parse is the one source of an error here. Once parsed, from_value returns a
// state and has no way to report a failure.
jsonrec::Result<RichState> RichState::from_str(std::string_view text) {
  auto v = jsonrec::parse_value(text);
  if (!v) return std::unexpected(std::move(v.error()));
  return from_value(*v);
}

}  // namespace zolt_client::inline records

// The record, compiled once here.
namespace zolt_client::inline records {
constexpr auto RichState::json_table() {
  using jsonrec::field;
  using R = RichState;
  return keep_unread(
      jsonrec::record<R>("RichState", field("saved", &R::saved).lenient(),
                         field("receipts", &R::receipts).lenient(), field("profile", &R::profile).lenient(),
                         field("blob_expiries", &R::blob_expiries).lenient(),
                         field("blob_deletes", &R::blob_deletes).lenient(),
                         field("ttl_announced", &R::ttl_announced).lenient(),
                         field("gaps", &R::gaps).lenient(), field("outbox", &R::outbox).lenient()),
      &R::unread);
}
JSONREC_DEFINE_ENTRIES(RichState)
}  // namespace zolt_client::inline records
