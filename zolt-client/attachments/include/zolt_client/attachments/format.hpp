#pragma once
// The encrypted attachment file "ZOLTAT01": the magic, a 19-byte nonce prefix, then the padded
// plaintext in 256 KiB chunks, each sealed with XChaCha20-Poly1305 under the file's own key and a
// nonce of the prefix, the chunk number (32-bit big-endian) and a last-chunk flag. The padding
// (Padmé) hides the exact length; the chunking lets any window be decrypted alone, and the nonces
// catch truncation and reordering.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "crypto/bytes.hpp"
#include "zolt_client/attachments/io.hpp"
#include "zolt_client/base/error.hpp"
#include "zolt_client/records/message/attachment.hpp"

namespace zolt_client::attachments {

inline constexpr std::string_view kMagic = "ZOLTAT01";
inline constexpr std::size_t kPrefixBytes = 19;
inline constexpr std::size_t kHeaderBytes = 27;
inline constexpr std::size_t kChunkBytes = 262144;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::size_t kStrideBytes = kChunkBytes + kTagBytes;
inline constexpr std::size_t kKeyBytes = 32;

inline constexpr std::string_view kNoDecrypt = "attachment does not decrypt (wrong key or altered file)";
inline constexpr std::string_view kGotShorter = "the file got shorter while reading it";

// P: the Padmé length of an L-byte plaintext (at least 1).
std::uint64_t padded_length(std::uint64_t plain);
// Chunks of a padded length (at least 1).
std::uint64_t chunk_count(std::uint64_t padded);
// The sealed file's length for an L-byte plaintext: header, padded bytes and a tag per chunk.
std::uint64_t sealed_length(std::uint64_t plain);

using Prefix = std::array<std::uint8_t, kPrefixBytes>;

struct SealedFile {
  std::string digest;       // SHA-256 of the whole file, lower-case hex
  crypto::SecretBytes key;  // 32 bytes
  std::uint64_t ct = 0;
};

// The key and prefix a file is sealed with; drawn from the system random source unless a test
// gives them.
struct SealKeys {
  crypto::SecretBytes key;
  Prefix prefix{};
  static SealKeys random();
};

// A failed file operation: Storage with the system's text.
Error io_error(std::string text);
// Crypto "attachment encryption".
Error encryption_error();

// Reads exactly `size` bytes from `source` and writes the sealed file at `path` (created or
// truncated), flushed to stable storage. The source is released when sealing ends. On failure the
// output is left as far as written; removing it is the caller's business.
[[nodiscard]] std::expected<SealedFile, Error> seal_file(std::unique_ptr<ByteSource> source,
                                                         std::uint64_t size,
                                                         const std::filesystem::path& path);
[[nodiscard]] std::expected<SealedFile, Error> seal_file(std::unique_ptr<ByteSource> source,
                                                         std::uint64_t size,
                                                         const std::filesystem::path& path, SealKeys keys);

// An opened attachment file. Owned by one job and used by one thread at a time.
class AttachmentReader final : public ByteSource {
 public:
  // Plaintext bytes [offset, min(offset + len, size)); empty when offset >= size. Each touched
  // chunk is read and authenticated whole.
  [[nodiscard]] std::expected<crypto::SecretBytes, Error> read_at(std::uint64_t offset,
                                                                  std::uint64_t len) const;
  // The same into `out` (which must end at or before the size), with a scratch buffer the caller
  // keeps across calls; the caller zeroes both when done.
  [[nodiscard]] std::expected<void, Error> read_into(std::uint64_t offset, std::span<std::uint8_t> out,
                                                     crypto::SecretBytes& scratch) const;
  // The sequential stream from `pos`: at most one chunk's worth a call, 0 at the end. A failure's
  // text is the error's display text.
  [[nodiscard]] std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer) override;

  std::uint64_t padded() const { return padded_; }
  std::uint64_t chunks() const { return chunks_; }
  std::uint64_t size() const { return size_; }
  const Prefix& prefix() const { return prefix_; }
  std::uint64_t pos = 0;

 private:
  friend std::expected<AttachmentReader, Error> open_file(const std::filesystem::path&, const Attachment&);
  AttachmentReader(Fd file, std::uint64_t size, crypto::SecretBytes key, const Prefix& prefix);
  Fd file_;
  std::uint64_t padded_, chunks_, size_;
  crypto::SecretBytes key_;
  Prefix prefix_;
};

// Opens the file with the attachment's `key` and `size`; its `ct` and `digest` are not checked.
[[nodiscard]] std::expected<AttachmentReader, Error> open_file(const std::filesystem::path& path,
                                                               const Attachment& att);

// SHA-256 of a whole file in 1 MiB reads, as lower-case hex (runs on the caller's thread).
[[nodiscard]] std::expected<std::string, Error> sha256_of_file(const std::filesystem::path& path);

// --- blocking-pool jobs: each runs once on the pool while the caller waits.

// Sealing.
[[nodiscard]] std::expected<SealedFile, Error> seal_job(std::unique_ptr<ByteSource> source,
                                                        std::uint64_t size, std::filesystem::path path);
// A decrypted window of the file.
[[nodiscard]] std::expected<crypto::SecretBytes, Error> read_window(Attachment att,
                                                                    std::filesystem::path path,
                                                                    std::uint64_t offset, std::uint64_t len);
// The same written into `out`, the window of out's size at `offset`, which must end at or before
// the attachment's size: a caller that knows the count decrypts straight where the bytes go.
[[nodiscard]] std::expected<void, Error> read_window_into(Attachment att, std::filesystem::path path,
                                                          std::uint64_t offset, std::span<std::uint8_t> out);
// The file's digest.
[[nodiscard]] std::expected<std::string, Error> sha256_file_hex(std::filesystem::path path);
// The whole plaintext into `dest`; the count copied. Failures in the loop are Storage with the
// failure's text.
[[nodiscard]] std::expected<std::uint64_t, Error> copy_plaintext(Attachment att, std::filesystem::path path,
                                                                 std::unique_ptr<ByteSink> dest);

}  // namespace zolt_client::attachments
