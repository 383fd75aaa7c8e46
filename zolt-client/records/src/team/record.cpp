/*
 * Produces the texts a signed log record rests on. A body is serialized and checked for size, its
 * id is the hash of that text, and the text to sign is the same text behind a label. The id and
 * the signed text depend on exact bytes, so callers must pass on the serialized text unchanged.
 */
#include "zolt_client/records/team/record.hpp"

#include <crypto/crypto.hpp>
#include <zolt_proto/labels.hpp>

namespace zolt_client::inline records {

std::expected<void, Error> Body::check_text_size(std::string_view text) {
  // The limit counts bytes, and a text of exactly max_text_bytes passes.
  if (text.size() > max_text_bytes) return std::unexpected(Error::invalid("that change is too big"));
  return {};
}

std::expected<std::string, Error> Body::text_for_record() const {
  std::string text;
  serialize(text);
  if (auto r = check_text_size(text); !r) return std::unexpected(std::move(r.error()));
  return text;
}

// The hash covers the body text alone, without label or signature.
std::string SignedRecord::record_id(std::string_view body_text) {
  auto digest = crypto::sha256(crypto::view(body_text));
  return crypto::to_hex(digest);
}

std::string SignedRecord::signed_text(std::string_view body_text) {
  std::string out;
  out.reserve(zolt_proto::labels::kTeamLogLine.size() + body_text.size());
  out.append(zolt_proto::labels::kTeamLogLine).append(body_text);
  return out;
}

}  // namespace zolt_client::inline records

// The records of this area, compiled once here.
namespace zolt_client::inline records {
constexpr auto Body::json_table() {
  using jsonrec::field;
  // Reordering these fields would change the serialized text and so the ids.
  return jsonrec::record<Body>("Body", field("v", &Body::v), field("team", &Body::team),
                               field("prev", &Body::prev), field("by", &Body::by), field("att", &Body::att),
                               field("ts", &Body::ts), field("op", &Body::op));
}
JSONREC_DEFINE(Body)
constexpr auto SignedRecord::json_table() {
  using jsonrec::field;
  return jsonrec::record<SignedRecord>("SignedRecord", field("body", &SignedRecord::body),
                                       field("sig", &SignedRecord::sig));
}
JSONREC_DEFINE(SignedRecord)
}  // namespace zolt_client::inline records
