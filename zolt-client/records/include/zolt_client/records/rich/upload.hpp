// An attachment on its way out: the sealed temporary file and what the message that follows needs.
#pragma once

#include <cstdint>
#include <jsonrec/jsonrec.hpp>
#include <optional>
#include <string>

namespace zolt_client::inline records {

// A blob id with its expiry in unix seconds; in JSON an array of exactly these two values.
struct BlobExpiry {
  std::string id;
  std::uint64_t expires = 0;
  friend bool operator==(const BlobExpiry&, const BlobExpiry&) = default;
};

struct PendingUpload {
  std::string tmp;     // ".up-" and 16 lower-case hex digits, in the attachments folder
  std::string key;     // file key, standard padded base64
  std::string digest;  // SHA-256 of the sealed file, lower-case hex
  std::uint64_t ct = 0;
  std::string name;
  std::string mime;
  std::uint64_t size = 0;
  std::optional<std::string> thumb;
  std::optional<std::uint32_t> w;
  std::optional<std::uint32_t> h;
  std::optional<std::uint64_t> dur;  // milliseconds
  std::optional<std::string> caption;
  bool forwarded = false;
  std::optional<std::uint64_t> ttl;  // the conversation's timer when queued, seconds
  std::optional<BlobExpiry> blob;    // set once the sealed file is on the server
  std::optional<std::string> note;
  std::optional<std::string> wave;

  friend bool operator==(const PendingUpload&, const PendingUpload&) = default;

  static constexpr auto json_table();
  JSONREC_RECORD(PendingUpload)
};

}  // namespace zolt_client::inline records

template <>
struct jsonrec::Codec<zolt_client::BlobExpiry> {
  static std::string expected() { return "a tuple of size 2"; }
  static void write(Writer& w, const zolt_client::BlobExpiry& v);
  [[nodiscard]] static Result<void> read(Source& s, zolt_client::BlobExpiry& out);
};
