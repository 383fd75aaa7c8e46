// The signed workspace log record: `Body`, whose exact text is signed and hashed, and
// `SignedRecord`, which keeps that text with its signature. A body is never rebuilt from a parsed
// `Body`: fields are read again from the stored text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <jsonrec/jsonrec.hpp>
#include <string>
#include <string_view>
#include <zolt_proto/records.hpp>

#include "zolt_client/base/error.hpp"
#include "zolt_client/records/team/op.hpp"

namespace zolt_client::inline records {

struct Body {
  std::uint8_t v = 1;
  std::string team;  // 32 lower-case hex digits
  std::string prev;  // record id of the chain head; empty in the genesis
  std::string by;    // author device identity
  zolt_proto::SignedAttestation att;
  std::uint64_t ts = 0;  // unix milliseconds
  Op op;

  // A record is not made from a longer body text; a received one is set aside unread.
  static constexpr std::size_t max_text_bytes = 73728;

  friend bool operator==(const Body&, const Body&) = default;

  static constexpr auto json_table();
  JSONREC_RECORD(Body)

  // The body text for a new record, refused with "that change is too big" above the limit.
  [[nodiscard]] std::expected<std::string, Error> text_for_record() const;
  static std::expected<void, Error> check_text_size(std::string_view text);
};

struct SignedRecord {
  std::string body;  // the body text exactly as its author wrote it
  std::string sig;   // Ed25519 over the label line and `body`, standard padded base64

  static constexpr std::size_t max_sig_bytes = 200;

  friend bool operator==(const SignedRecord&, const SignedRecord&) = default;

  static constexpr auto json_table();
  JSONREC_RECORD(SignedRecord)

  // Lower-case hex SHA-256 of the body text alone.
  std::string id() const { return record_id(body); }
  static std::string record_id(std::string_view body_text);
  // The message that `sig` signs: the log's label line, then the body text.
  static std::string signed_text(std::string_view body_text);
  // A received record over the size limits is set aside without being read.
  bool within_limits() const { return body.size() <= Body::max_text_bytes && sig.size() <= max_sig_bytes; }
};

}  // namespace zolt_client::inline records
