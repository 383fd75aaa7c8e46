/*
 * Decides which parts of an attachment description are kept. normalize refuses one whose id,
 * digest, key or sizes do not hold, but only repairs or drops the optional parts, so a bad
 * thumbnail does not cost the file. It works on a copy, while normalize_note changes its argument
 * in place. The remaining functions prepare a copy for sending and the one-line preview.
 */
#include "zolt_client/attachments/checks.hpp"

#include <cstring>
#include <limits>

#include "zolt_client/attachments/clean.hpp"
#include "zolt_client/attachments/format.hpp"
#include "zolt_client/base/saturate.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_proto/encoding.hpp"

namespace zolt_client::attachments {

namespace {

constexpr std::uint64_t kDefaultLife = 2592000;  // 30 days
constexpr std::uint64_t kLongestLife = 2678400;  // 31 days
// 172 base64 characters carry at most 129 bytes, so this bounds the decoding work; the exact
// sample limit is checked afterwards.
constexpr std::size_t kMaxWaveText = 172;

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool starts_with(crypto::ByteView b, std::string_view sig) {
  return b.size() >= sig.size() && std::memcmp(b.data(), sig.data(), sig.size()) == 0;
}

}  // namespace

bool is_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!is_hex(c)) return false;
  return true;
}

std::optional<Attachment> normalize(const Attachment& in, std::uint64_t now) {
  if (!is_hex64(in.id) || !is_hex64(in.digest)) return std::nullopt;
  auto key = zolt_proto::b64_decode_secret(in.key);
  if (!key || key->size() != kKeyBytes) return std::nullopt;
  if (in.size < 1 || in.size > kMaxAttachmentBytes) return std::nullopt;
  // download compares the fetched length with ct, so a value that disagrees with size is refused
  // here.
  if (in.ct != sealed_length(in.size)) return std::nullopt;

  Attachment a = in;
  // The id names the store file, so one spelling must stand for one blob. The digest keeps its
  // case, as download lowers it when comparing.
  for (char& c : a.id) c = c >= 'A' && c <= 'F' ? static_cast<char>(c + 32) : c;
  a.mime = clean_mime(in.mime);
  a.name = safe_file_name(in.name);
  // The sender may write captions up to this limit; a receiver keeps them up to the same one.
  if (a.caption && a.caption->size() > kMaxCaptionBytes) a.caption.reset();
  if (a.thumb) {
    auto bytes = zolt_proto::b64_decode(*a.thumb);
    if (!bytes || !valid_thumb(std::move(*bytes))) a.thumb.reset();
  }
  // With now = 1000000, an expiry of 0 becomes 3592000 and one of 9000000 is cut to 3678400; an
  // earlier one stays, even if past.
  a.expires = a.expires == 0 ? saturating_add<std::uint64_t>(now, kDefaultLife)
                             : std::min(a.expires, saturating_add<std::uint64_t>(now, kLongestLife));
  // Local state must not come from the sender: with downloaded set, download would accept a file
  // already in the store without checking its digest.
  a.downloaded = false;
  a.owner = false;
  // Must follow clean_mime, because notes are matched against the exact lower-case type.
  normalize_note(a);
  return a;
}

std::optional<Attachment> normalize_now(const Attachment& att) {
  return normalize(att, now_ms() / 1000);
}

bool note_fits(std::string_view note, std::string_view mime) {
  if (note == "gif") return mime == "image/gif" || mime == "video/mp4" || mime == "image/webp";
  if (note == "voice") return is_voice_mime(mime);
  if (note == "video") return mime == "video/webm" || mime == "video/mp4";
  return false;
}

void normalize_note(Attachment& a) {
  if (a.note && !note_fits(*a.note, a.mime)) a.note.reset();
  // A gif needs no duration. A voice note dropped here also loses its wave below.
  if (a.note && *a.note != "gif" && !(a.dur && *a.dur >= 1 && *a.dur <= kMaxNoteMs)) a.note.reset();
  bool keep_wave = false;
  if (a.wave && a.note == "voice" && a.wave->size() <= kMaxWaveText) {
    auto samples = zolt_proto::b64_decode(*a.wave);
    keep_wave = samples && !samples->empty() && samples->size() <= kMaxWaveSamples;
  }
  if (!keep_wave) a.wave.reset();
}

std::optional<std::string_view> sniff_image(crypto::ByteView b) {
  if (starts_with(b, "\xFF\xD8\xFF")) return "image/jpeg";
  if (starts_with(b, "\x89PNG\r\n\x1A\n")) return "image/png";
  // RIFF is a general container: bytes 4 to 7 hold a length and the form name sits at 8 to 11,
  // hence the 12 bytes.
  if (b.size() >= 12 && starts_with(b, "RIFF") && std::memcmp(b.data() + 8, "WEBP", 4) == 0)
    return "image/webp";
  return std::nullopt;
}

std::optional<crypto::Bytes> valid_thumb(std::optional<crypto::Bytes> bytes) {
  if (!bytes || bytes->size() < 3 || bytes->size() > kMaxThumbBytes || !sniff_image(*bytes))
    return std::nullopt;
  return bytes;
}

bool is_voice_mime(std::string_view m) {
  return m == "audio/ogg" || m == "audio/mp4" || m == "audio/aac" || m == "audio/webm" || m == "audio/mpeg";
}

Attachment clone_for_payload(const Attachment& att) {
  Attachment a = att;
  a.downloaded = false;
  a.owner = false;
  return a;
}

std::string preview_text(const Attachment& a) {
  std::string label;
  // The note goes before the type, so a gif sent as video/mp4 reads "[GIF]" and not "[video]".
  if (a.note == "gif") {
    label = "[GIF]";
  } else if (a.note == "voice") {
    label = "[voice message]";
  } else if (a.note == "video") {
    label = "[video message]";
  } else if (a.mime.starts_with("image/")) {
    label = "[photo]";
  } else if (a.mime.starts_with("video/")) {
    label = "[video]";
  } else {
    label = "[file: " + a.name + "]";
  }
  if (a.caption && !a.caption->empty()) return label + " " + *a.caption;
  return label;
}

}  // namespace zolt_client::attachments
