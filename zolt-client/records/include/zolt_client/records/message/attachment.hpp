// The descriptor of one end-to-end encrypted file carried by a message (its `att`).
#pragma once

#include <cstdint>
#include <jsonrec/jsonrec.hpp>
#include <optional>
#include <string>

namespace zolt_client::inline records {

struct Attachment {
  std::string id;      // blob id on the messaging server, also the local file name
  std::string key;     // the file key, standard padded base64
  std::string digest;  // SHA-256 of the encrypted file, hex
  std::string name;
  std::string mime;
  std::uint64_t size = 0;  // plain file bytes
  std::uint64_t ct = 0;    // encrypted file bytes
  std::optional<std::string> thumb;
  std::optional<std::uint32_t> w;
  std::optional<std::uint32_t> h;
  std::optional<std::uint64_t> dur;  // milliseconds
  std::optional<std::string> caption;
  std::optional<std::string> note;  // "voice", "video" or "gif"
  std::optional<std::string> wave;
  std::uint64_t expires = 0;  // unix seconds; 0 when not known
  bool downloaded = false;
  bool owner = false;

  friend bool operator==(const Attachment&, const Attachment&) = default;

  static constexpr auto json_table();
  JSONREC_RECORD(Attachment)

  // Reads from buffered content (a received text payload), where repeated keys are seen.
  [[nodiscard]] static jsonrec::Result<Attachment> from_content(const jsonrec::Content& c);
  // The `att` of a received text payload: null gives none; anything else must read.
  [[nodiscard]] static jsonrec::Result<std::optional<Attachment>> read_strict_option(jsonrec::Source& s);
  // The `att` of a stored message: null or a value that does not read gives none; only
  // malformed JSON text is an error.
  [[nodiscard]] static jsonrec::Result<std::optional<Attachment>> deserialize_option(jsonrec::Source& s);
  // Writes the member "att" with the attachment, or null when there is none.
  static void serialize_field(jsonrec::Writer& w, const std::optional<Attachment>& att);
};

}  // namespace zolt_client::inline records
