#pragma once
// Attachment descriptors written by other devices are trusted in nothing: `normalize` rejects one
// whole or returns a copy whose every field keeps the limits the download, the page and the note
// player rely on. Also the small shared rules around descriptors.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/bytes.hpp"
#include "zolt_client/records/message/attachment.hpp"

namespace zolt_client::attachments {

inline constexpr std::uint64_t kMaxAttachmentBytes = 104857600;  // 100 MiB
inline constexpr std::size_t kMaxCaptionBytes = 16384;
inline constexpr std::size_t kMaxThumbBytes = 24576;
inline constexpr std::uint64_t kMaxNoteMs = 1800000;
inline constexpr std::size_t kMaxWaveSamples = 128;

// Exactly 64 hex digits of either case.
bool is_hex64(std::string_view text);

// The cleaned attachment, or none when it is rejected. `now` is unix seconds. The id comes back in
// lower case, so it names one store file however the sender wrote it.
std::optional<Attachment> normalize(const Attachment& att, std::uint64_t now);
std::optional<Attachment> normalize_now(const Attachment& att);
// Keeps note, duration and waveform only where they agree (media type already cleaned).
void normalize_note(Attachment& att);

// "image/jpeg", "image/png", "image/webp" from the leading bytes, or none.
std::optional<std::string_view> sniff_image(crypto::ByteView bytes);
// The bytes when they are a thumbnail: 3 to 24576 bytes of JPEG, PNG or WebP.
std::optional<crypto::Bytes> valid_thumb(std::optional<crypto::Bytes> bytes);
// audio/ogg, audio/mp4, audio/aac, audio/webm, audio/mpeg.
bool is_voice_mime(std::string_view mime);
// "gif" notes: image/gif, video/mp4, image/webp; "video" notes: video/webm, video/mp4.
bool note_fits(std::string_view note, std::string_view mime);

// The copy that goes into an outgoing payload: every field, the local flags false.
Attachment clone_for_payload(const Attachment& att);
// "[GIF]", "[voice message]", "[video message]", "[photo]", "[video]" or "[file: name]", then
// the caption when there is one.
std::string preview_text(const Attachment& att);

}  // namespace zolt_client::attachments
