#pragma once
// The encrypted call recording "ZOLTRC01": the magic, a 19-byte nonce prefix, then the recording
// in segments of 256 KiB, each sealed with XChaCha20-Poly1305 under a key that lives only in
// memory, with a nonce of the prefix, the segment number (32-bit big-endian) and a last-segment
// flag. The last segment (0 to 262,143 bytes) is always there, so a cut file, a missing end or
// segments in another order never decrypt. Media is sealed as it arrives: no plaintext reaches
// the disk, and a file left behind by an earlier run cannot be read by anybody.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "crypto/bytes.hpp"
#include "zolt_client/base/error.hpp"

namespace zolt_client::recording {

inline constexpr std::string_view kMagic = "ZOLTRC01";
inline constexpr std::size_t kPrefixBytes = 19;
inline constexpr std::size_t kHeaderBytes = 27;
inline constexpr std::size_t kSegmentBytes = 262144;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::size_t kSealedSegmentBytes = kSegmentBytes + kTagBytes;
inline constexpr std::size_t kKeyBytes = 32;
// The smallest file: the header and an empty last segment.
inline constexpr std::uint64_t kSmallestFile = kHeaderBytes + kTagBytes;
// At most 4 GiB of recording (16,385 segments).
inline constexpr std::uint64_t kDefaultLimit = std::uint64_t{4} << 30;
// The one text of every file that fails to decrypt.
inline constexpr std::string_view kNoDecrypt =
    "the recording does not decrypt (wrong key, or the file was cut short or altered)";

using Prefix = std::array<std::uint8_t, kPrefixBytes>;

struct SealedRecording;

// The key and nonce prefix of one recording: drawn from the system random source unless a test
// gives them.
struct RecordingKeys {
  crypto::SecretBytes key;  // 32 bytes
  Prefix prefix{};
  static RecordingKeys random();
};

// One recording being written. It has one owner at a time and no lock; dropping it while its file
// is still open closes and deletes the file. The key and the buffer are wiped when it goes.
class RecordingWriter {
 public:
  RecordingWriter(RecordingWriter&& other) noexcept;
  RecordingWriter& operator=(RecordingWriter&& other) noexcept;
  RecordingWriter(const RecordingWriter&) = delete;
  RecordingWriter& operator=(const RecordingWriter&) = delete;
  ~RecordingWriter();

  const std::filesystem::path& path() const { return path_; }
  // Plaintext bytes accepted so far.
  std::uint64_t total() const { return total_; }
  std::uint64_t limit() const { return limit_; }
  // The number of the next segment to seal.
  std::uint32_t counter() const { return counter_; }
  // Plaintext received but not sealed yet (at most one segment between operations).
  std::size_t buffered() const { return buffer_.size(); }
  bool is_open() const { return fd_ >= 0; }

 private:
  friend std::expected<RecordingWriter, Error> create(const std::filesystem::path&, std::uint64_t,
                                                      RecordingKeys);
  friend std::expected<void, Error> append(RecordingWriter&, crypto::ByteView);
  friend std::expected<SealedRecording, Error> finish(RecordingWriter&&);
  friend void discard(RecordingWriter&&);
  RecordingWriter() = default;
  // Seals the segments in order (only the final one marked last, and only when `last`) and
  // writes them: the count of segments that reached the file whole, and the failure if any.
  std::pair<std::size_t, std::expected<void, Error>> seal_and_write(
      std::span<const crypto::ByteView> segments, bool last);
  // Drops the first `segments` whole segments of the buffer, wiped.
  void drop_buffered(std::size_t segments);
  void close_and_delete() noexcept;

  int fd_ = -1;
  std::filesystem::path path_;
  crypto::SecretBytes buffer_;
  crypto::SecretBytes key_;
  std::uint64_t total_ = 0;
  std::uint64_t limit_ = 0;
  std::uint32_t counter_ = 0;
  bool exhausted_ = false;  // the segment numbered 2^32 - 1 was written: nothing more is sealed
  Prefix prefix_{};
  crypto::Bytes sealed_;  // the sealed segments on their way to the file
};

// A finished recording: its file, key and plaintext size. Dropping it wipes the key and leaves
// the file on disk, unreadable, for the start-up clean-up; `delete_` removes the file too.
struct SealedRecording {
  std::filesystem::path path;
  crypto::SecretBytes key;
  std::uint64_t size = 0;
};

// A writable byte sink: every byte written, or the failure's text.
class Sink {
 public:
  virtual ~Sink() = default;
  [[nodiscard]] virtual std::expected<void, std::string> write_all(crypto::ByteView bytes) = 0;
  virtual std::expected<void, std::string> flush() = 0;
};

// A sink over an open descriptor (not owned): unbuffered writes, so `flush` has nothing to do.
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  [[nodiscard]] std::expected<void, std::string> write_all(crypto::ByteView bytes) override;
  std::expected<void, std::string> flush() override { return {}; }

 private:
  int fd_;
};

// A new recording file at `path` (refused when one exists), holding at most `limit` bytes. The
// missing folders on the way are made.
[[nodiscard]] std::expected<RecordingWriter, Error> create(const std::filesystem::path& path,
                                                           std::uint64_t limit);
[[nodiscard]] std::expected<RecordingWriter, Error> create(const std::filesystem::path& path,
                                                           std::uint64_t limit, RecordingKeys keys);
[[nodiscard]] std::expected<RecordingWriter, Error> create_default(const std::filesystem::path& path);

// Takes the bytes and seals every full segment that more bytes follow. Past the limit nothing is
// taken: "the recording reached the {} GiB limit".
[[nodiscard]] std::expected<void, Error> append(RecordingWriter& writer, crypto::ByteView bytes);
// Seals what is left as the last segment, flushes the file to stable storage and closes it. A
// failed seal or write deletes the file; a failed flush leaves it for the start-up clean-up.
[[nodiscard]] std::expected<SealedRecording, Error> finish(RecordingWriter&& writer);
// Closes and deletes the file. Never fails.
void discard(RecordingWriter&& writer);

// Decrypts the whole recording into `sink`, segment by segment: the count of bytes written. Any
// file that fails to decrypt is Security `kNoDecrypt`; only opening the file and the sink's
// failures are Storage. Segments opened before a failure have reached the sink already.
[[nodiscard]] std::expected<std::uint64_t, Error> decrypt_to(const SealedRecording& recording, Sink& sink);

// "{dir}/{token}.part"
std::filesystem::path part_path(const std::filesystem::path& dir, std::string_view token);
// Removes the file (a failure is ignored) and wipes the key.
void delete_(SealedRecording&& recording);
// Deletes every file of `dir` whose extension is exactly "part": the count deleted.
std::size_t remove_part_files(const std::filesystem::path& dir);

}  // namespace zolt_client::recording
