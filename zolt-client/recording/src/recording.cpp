/*
 * Writes a byte stream to an encrypted file in fixed-size segments and reads it back. create
 * writes the header, append seals whole segments, and finish seals the last one, syncs the file
 * and returns the key in a SealedRecording; the file itself does not hold the key, so decrypt_to
 * needs that object. Each nonce carries the segment's number and whether it is the last, so a
 * moved, missing or cut segment does not open. The writer's fd_ is its state: while it is open,
 * dropping the writer deletes the file, and once finish has taken it the file stays.
 */
#include "zolt_client/recording/recording.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>
#include <vector>

#include "crypto/crypto.hpp"
#include "zolt_client/base/folders.hpp"
#include "zolt_client/base/pool.hpp"
#include "zolt_client/base/saturate.hpp"

namespace zolt_client::recording {

namespace {

using Nonce = std::array<std::uint8_t, crypto::kXChaChaNonce>;

// Segments sealed or opened together (2 MiB), spread over the blocking pool.
constexpr std::size_t kBatchSegments = 8;

// Bytes 0 to 18 are the file's prefix, 19 to 22 the segment number with the high byte first, and
// 23 the last flag. Number 258 as the last segment ends in 0, 0, 1, 2, 1. This layout is part of
// the file format: a change makes existing files unreadable.
Nonce segment_nonce(const Prefix& prefix, std::uint32_t index, bool last) {
  Nonce n{};
  std::copy(prefix.begin(), prefix.end(), n.begin());
  n[19] = static_cast<std::uint8_t>(index >> 24);
  n[20] = static_cast<std::uint8_t>(index >> 16);
  n[21] = static_cast<std::uint8_t>(index >> 8);
  n[22] = static_cast<std::uint8_t>(index);
  n[23] = last ? 1 : 0;
  return n;
}

std::string errno_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

// Reads errno, so it must be called before anything else that could change it, such as close.
Error storage_errno() {
  return Error::storage(errno_text(errno));
}

Error no_decrypt() {
  return Error::security(std::string(kNoDecrypt));
}

Error finished_error() {
  return Error::invalid("the recording is already finished");
}

Error too_long() {
  return Error::invalid("the recording is too long");
}

// Continues after a short write and retries when a signal interrupts. On an error some of the
// bytes may already be in the file, and the caller has to deal with them.
std::expected<void, std::string> write_fd(int fd, crypto::ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    // Without this a write that takes nothing would loop forever.
    if (n == 0) return std::unexpected(errno_text(EIO));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Reads through an 8 KiB buffer; a read of at least that much with the buffer empty goes to the
// file directly, so whole segments are not copied twice.
class BufferedReader {
 public:
  explicit BufferedReader(int fd) : fd_(fd) {}
  // The buffer is wiped on every way out of decrypt_to, early returns included.
  ~BufferedReader() { crypto::wipe(buf_.data(), buf_.size()); }

  // Fills `out` exactly; false on a failed or short read.
  bool read_exact(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
      if (pos_ < len_) {
        const std::size_t take = std::min(len_ - pos_, out.size() - done);
        std::memcpy(out.data() + done, buf_.data() + pos_, take);
        pos_ += take;
        done += take;
        continue;
      }
      const std::size_t want = out.size() - done;
      // Reading the 27-byte header fills the buffer with up to 8192 bytes, so the first batch
      // takes the other 8165 from here and reads the rest straight into its own memory.
      const bool direct = want >= buf_.size();
      std::uint8_t* into = direct ? out.data() + done : buf_.data();
      const ssize_t n = ::read(fd_, into, direct ? want : buf_.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (n == 0) return false;
      if (direct) {
        done += static_cast<std::size_t>(n);
      } else {
        pos_ = 0;
        len_ = static_cast<std::size_t>(n);
      }
    }
    return true;
  }

 private:
  int fd_;
  std::array<std::uint8_t, 8192> buf_{};
  std::size_t pos_ = 0, len_ = 0;
};

}  // namespace

// A fresh key and prefix for each recording matter because segment numbers start at 0 in every
// file: the same key and prefix used twice would repeat nonces.
RecordingKeys RecordingKeys::random() {
  crypto::init();
  RecordingKeys k;
  k.key.resize(kKeyBytes);
  crypto::random_fill(k.key);
  crypto::random_fill(k.prefix);
  return k;
}

// Taking the descriptor leaves -1 behind, so the moved-from writer's destructor neither closes nor
// deletes the file that now belongs to this one.
RecordingWriter::RecordingWriter(RecordingWriter&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      path_(std::move(o.path_)),
      buffer_(std::move(o.buffer_)),
      key_(std::move(o.key_)),
      total_(o.total_),
      limit_(o.limit_),
      counter_(o.counter_),
      exhausted_(o.exhausted_),
      prefix_(o.prefix_),
      sealed_(std::move(o.sealed_)) {}

RecordingWriter& RecordingWriter::operator=(RecordingWriter&& o) noexcept {
  if (this != &o) {
    // A recording still open in the target is abandoned here, file included, before its fd_ and
    // path_ are overwritten.
    close_and_delete();
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
    buffer_ = std::move(o.buffer_);
    key_ = std::move(o.key_);
    total_ = o.total_;
    limit_ = o.limit_;
    counter_ = o.counter_;
    exhausted_ = o.exhausted_;
    prefix_ = o.prefix_;
    sealed_ = std::move(o.sealed_);
  }
  return *this;
}

RecordingWriter::~RecordingWriter() {
  close_and_delete();
  // The key and the buffer's whole capacity are wiped by their allocator.
}

// Does nothing once fd_ is -1. That is how a finished file, or one left for the clean-up, survives
// the writer's destructor.
void RecordingWriter::close_and_delete() noexcept {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

// Seals and writes the segments in order and returns how many reached the file, on failure too, so
// that append knows which bytes to drop and which to keep. Only finish passes last as true. The
// views must stay valid until it returns, so buffer_ may not change meanwhile.
std::pair<std::size_t, std::expected<void, Error>> RecordingWriter::seal_and_write(
    std::span<const crypto::ByteView> segments, bool last) {
  std::size_t written = 0;
  while (written < segments.size()) {
    if (exhausted_) return {written, std::unexpected(too_long())};
    if (fd_ < 0) return {written, std::unexpected(finished_error())};
    // No segment is numbered past 2^32 - 1.
    const std::size_t room = std::numeric_limits<std::uint32_t>::max() - counter_;
    // The + 1 counts the current number itself: with counter_ at 2^32 - 3, room is 2 and three
    // segments still fit.
    const std::size_t n = std::min({segments.size() - written, kBatchSegments, room + 1});
    const std::span<const crypto::ByteView> batch = segments.subspan(written, n);
    const bool ends = last && written + n == segments.size();
    std::array<std::size_t, kBatchSegments + 1> at{};
    // at[i] is where sealed segment i starts and at[i + 1] where it ends. Segments of 262,144,
    // 262,144 and 5 bytes give 0, 262,160, 524,320 and 524,341.
    for (std::size_t i = 0; i < n; ++i) at[i + 1] = at[i] + batch[i].size() + kTagBytes;
    // Sized before the threads start, since they write through pointers into it and a later resize
    // could move the memory.
    sealed_.resize(at[n]);
    // The segments of a batch are sealed on the pool's free threads and the calling one, and
    // each is written as soon as it and those before it are sealed, so the sealing does not wait
    // behind the file.
    std::array<bool, kBatchSegments> sealed_ok{};  // each written by the thread that seals it
    std::optional<Error> failed;
    const std::size_t passed = blocking_pool().in_order(
        n, n - 1,
        [&](std::size_t i) {
          const Nonce nonce =
              segment_nonce(prefix_, static_cast<std::uint32_t>(counter_ + i), ends && i + 1 == n);
          unsigned long long out = 0;
          sealed_ok[i] = crypto_aead_xchacha20poly1305_ietf_encrypt(
                             sealed_.data() + at[i], &out, batch[i].data(), batch[i].size(), nullptr, 0,
                             nullptr, nonce.data(), key_.data()) == 0 &&
                         out == at[i + 1] - at[i];
        },
        [&](std::size_t i) {
          if (!sealed_ok[i]) {
            failed = Error::crypto("recording encryption");
            return false;
          }
          // Remembers where this segment starts, so that a partly written one can be cut off
          // again.
          const off_t start = ::lseek(fd_, 0, SEEK_CUR);
          if (start < 0) {
            failed = storage_errno();
            return false;
          }
          if (auto w = write_fd(fd_, crypto::ByteView(sealed_.data() + at[i], at[i + 1] - at[i])); !w) {
            // A refused write may have left part of the segment behind; it goes, so that a retry
            // writes the segment whole in its place.
            if (::ftruncate(fd_, start) != 0 || ::lseek(fd_, start, SEEK_SET) != start) {
              ::close(std::exchange(fd_, -1));  // the file stays for the start-up clean-up
            }
            failed = Error::storage(std::move(w.error()));
            return false;
          }
          return true;
        });
    if (failed) {
      // Only written segments use up a number. A refused one keeps its own, and since append
      // leaves its bytes at the front of the buffer, a retry seals the same bytes under the same
      // nonce.
      counter_ += static_cast<std::uint32_t>(passed);
      return {written + passed, std::unexpected(std::move(*failed))};
    }
    written += n;
    // This batch used number 2^32 - 1. The counter stays there and exhausted_ stops later calls,
    // because wrapping to 0 would repeat nonces.
    if (n == room + 1) {
      counter_ = std::numeric_limits<std::uint32_t>::max();
      exhausted_ = true;
      return {written, std::unexpected(too_long())};
    }
    counter_ += static_cast<std::uint32_t>(n);
  }
  return {written, {}};
}

// Wipes the bytes before erasing them. The count is capped at the buffer's size, which finish
// relies on when it passes whole + 1 for a last segment that is short or empty.
void RecordingWriter::drop_buffered(std::size_t segments) {
  const std::size_t n = std::min(segments * kSegmentBytes, buffer_.size());
  crypto::wipe(buffer_.data(), n);
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
}

std::expected<RecordingWriter, Error> create(const std::filesystem::path& path, std::uint64_t limit) {
  return create(path, limit, RecordingKeys::random());
}

std::expected<RecordingWriter, Error> create_default(const std::filesystem::path& path) {
  return create(path, kDefaultLimit);
}

std::expected<RecordingWriter, Error> create(const std::filesystem::path& path, std::uint64_t limit,
                                             RecordingKeys keys) {
  crypto::init();
  // Checked before the file is created, so a key of the wrong length leaves nothing on disk.
  if (keys.key.size() != kKeyBytes) return std::unexpected(Error::crypto("recording encryption"));
  if (path.has_parent_path()) {
    std::error_code ec;
    zolt_client::make_private_folders(path.parent_path(), ec);
    if (ec) return std::unexpected(Error::storage(ec.message()));
  }
  // O_EXCL makes an existing file an error and leaves it untouched. Mode 0600 keeps the file to
  // its owner.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(storage_errno());
  std::array<std::uint8_t, kHeaderBytes> header{};
  std::memcpy(header.data(), kMagic.data(), kMagic.size());
  std::copy(keys.prefix.begin(), keys.prefix.end(), header.begin() + kMagic.size());
  if (auto w = write_fd(fd, header); !w) {
    ::close(fd);  // the file stays for the start-up clean-up
    return std::unexpected(Error::storage(std::move(w.error())));
  }
  RecordingWriter w;
  w.fd_ = fd;
  w.path_ = path;
  w.buffer_.reserve(kSegmentBytes);
  w.key_ = std::move(keys.key);
  w.limit_ = limit;
  w.prefix_ = keys.prefix;
  w.sealed_.reserve(kSealedSegmentBytes);
  return w;
}

// An append refused for the limit or a finished writer changes nothing. After a failed write,
// however, the bytes are already counted and buffered, so passing them again would record them
// twice.
std::expected<void, Error> append(RecordingWriter& w, crypto::ByteView bytes) {
  if (w.fd_ < 0) return std::unexpected(finished_error());
  // Saturates so that a huge size cannot wrap around and slip under the limit. Reaching the limit
  // exactly is allowed.
  const std::uint64_t total = saturating_add<std::uint64_t>(w.total_, bytes.size());
  if (total > w.limit_)
    return std::unexpected(
        Error::invalid("the recording reached the " + std::to_string(w.limit_ >> 30) + " GiB limit"));
  w.total_ = total;
  // The buffer is topped up to whole segments, so each segment is one piece of memory. Every
  // whole segment that more bytes follow is sealed: the buffer's first (more than one waits only
  // after a refused write), then the input's, straight from it. On a failure the bytes not sealed
  // yet stay buffered, as if they had all been taken first.
  std::size_t pos = 0;
  if (!w.buffer_.empty()) {
    // With 100 bytes buffered this takes up to 262,044 more. The outer remainder gives 0 when the
    // buffer already ends on a segment boundary.
    pos = std::min((kSegmentBytes - w.buffer_.size() % kSegmentBytes) % kSegmentBytes, bytes.size());
    w.buffer_.insert(w.buffer_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(pos));
  }
  const std::size_t left = bytes.size() - pos;
  std::size_t from_buffer = w.buffer_.size() / kSegmentBytes;
  // With no bytes following, the buffer's final whole segment waits, because it may turn out to be
  // the end of the recording.
  if (from_buffer > 0 && left == 0 && w.buffer_.size() % kSegmentBytes == 0) --from_buffer;
  // The - 1 holds back a final whole segment: two segments' worth of input gives 1, and one byte
  // more gives 2.
  const std::size_t from_input = left == 0 ? 0 : (left - 1) / kSegmentBytes;
  std::vector<crypto::ByteView> segments;
  segments.reserve(from_buffer + from_input);
  for (std::size_t i = 0; i < from_buffer; ++i)
    segments.emplace_back(w.buffer_.data() + i * kSegmentBytes, kSegmentBytes);
  for (std::size_t i = 0; i < from_input; ++i)
    segments.push_back(bytes.subspan(pos + i * kSegmentBytes, kSegmentBytes));
  auto [written, r] = w.seal_and_write(segments, false);
  w.drop_buffered(std::min(written, from_buffer));
  // Moves past the input segments that were written. If three were due from an empty buffer and
  // the second was refused, pos is 262,144 and the rest is buffered below.
  if (written > from_buffer) pos += (written - from_buffer) * kSegmentBytes;
  w.buffer_.insert(w.buffer_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(pos), bytes.end());
  return r;
}

std::expected<SealedRecording, Error> finish(RecordingWriter&& writer) {
  RecordingWriter w(std::move(writer));  // dropped with its file open on failure: the file goes
  // Every whole segment still buffered, then the rest (0 to 262,143 bytes) as the last one.
  const std::size_t whole = w.buffer_.size() / kSegmentBytes;
  std::vector<crypto::ByteView> segments;
  // Runs whole + 1 times, so there is always a last segment, even an empty one. An empty recording
  // becomes 27 + 16 = 43 bytes, and one of exactly 262,144 bytes gets a full segment and an empty
  // last one.
  for (std::size_t i = 0; i <= whole; ++i)
    segments.emplace_back(w.buffer_.data() + i * kSegmentBytes,
                          i < whole ? kSegmentBytes : w.buffer_.size() - whole * kSegmentBytes);
  if (auto [written, r] = w.seal_and_write(segments, true); !r) return std::unexpected(std::move(r.error()));
  w.drop_buffered(whole + 1);
  // From here the writer no longer owns the file, so its destructor leaves it in place.
  const int fd = std::exchange(w.fd_, -1);
  if (::fsync(fd) != 0) {
    // The error is taken before close, which may change errno.
    Error e = storage_errno();
    ::close(fd);  // the file stays for the start-up clean-up
    return std::unexpected(std::move(e));
  }
  ::close(fd);
  return SealedRecording{w.path_, std::move(w.key_), w.total_};
}

// Removes the file even if fd_ is already -1, as after a rollback that failed in seal_and_write,
// where the destructor would leave it.
void discard(RecordingWriter&& writer) {
  RecordingWriter w(std::move(writer));
  if (w.fd_ >= 0) {
    ::close(w.fd_);
    w.fd_ = -1;
  }
  std::error_code ec;
  std::filesystem::remove(w.path_, ec);
}

std::expected<void, std::string> FdSink::write_all(crypto::ByteView bytes) {
  return write_fd(fd_, bytes);
}

// The sink receives segments before the later ones are checked, so after an error it may hold the
// start of the recording, and the caller must not take that for the whole. A wrong key, a cut and
// an alteration all give the same error.
std::expected<std::uint64_t, Error> decrypt_to(const SealedRecording& rec, Sink& sink) {
  crypto::init();
  const int fd = ::open(rec.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(storage_errno());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(storage_errno());
  const auto length = static_cast<std::uint64_t>(st.st_size);
  if (length <= kSmallestFile - 1 || rec.key.size() != kKeyBytes) return std::unexpected(no_decrypt());
  BufferedReader in(fd);
  std::array<std::uint8_t, kHeaderBytes> header{};
  if (!in.read_exact(header) || std::memcmp(header.data(), kMagic.data(), kMagic.size()) != 0)
    return std::unexpected(no_decrypt());
  Prefix prefix{};
  std::copy(header.begin() + kMagic.size(), header.end(), prefix.begin());
  const std::uint64_t body = length - kHeaderBytes;
  const std::uint64_t n = body / kSealedSegmentBytes, r = body % kSealedSegmentBytes;
  // No segment number past 2^32 - 2 is ever needed.
  constexpr std::uint64_t kLargestBody = std::uint64_t{kSealedSegmentBytes} * 4294967295u - 1;
  // The last segment is always shorter than a full one but has at least its tag. A 262,203-byte
  // file has a body of 262,176, so n is 1 and r is 16: one full segment and an empty last one.
  if (r < kTagBytes || body > kLargestBody) return std::unexpected(no_decrypt());

  // A batch of segments is read with one read and opened on the pool's free threads; the sink
  // then takes them in order, up to the first that does not open.
  crypto::SecretBytes work(kBatchSegments * kSealedSegmentBytes);
  std::array<std::size_t, kBatchSegments> plain{};
  std::uint64_t count = 0;
  for (std::uint64_t first = 0; first <= n; first += kBatchSegments) {
    // There are n + 1 segments with the last one. For n = 20 the batches hold 8, 8 and 5, and only
    // the third has ends set.
    const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(kBatchSegments, n + 1 - first));
    const bool ends = first + k == n + 1;
    const std::size_t bytes =
        (ends ? k - 1 : k) * kSealedSegmentBytes + (ends ? static_cast<std::size_t>(r) : 0);
    if (!in.read_exact(std::span<std::uint8_t>(work.data(), bytes))) return std::unexpected(no_decrypt());
    std::atomic<std::size_t> opened = k;  // the first segment that did not open, or k
    blocking_pool().spread(k, k - 1, [&](std::size_t i) {
      const bool last = ends && i + 1 == k;
      const std::size_t sealed = last ? static_cast<std::size_t>(r) : kSealedSegmentBytes;
      std::uint8_t* seg = work.data() + i * kSealedSegmentBytes;
      const Nonce nonce = segment_nonce(prefix, static_cast<std::uint32_t>(first + i), last);
      unsigned long long out = 0;
      if (crypto_aead_xchacha20poly1305_ietf_decrypt(seg, &out, nullptr, seg, sealed, nullptr, 0,
                                                     nonce.data(), rec.key.data()) != 0) {
        // Lowers opened to i unless a smaller index is already there. A failed exchange reloads
        // was, so the lowest failing segment wins whatever order the threads finish in.
        for (std::size_t was = opened.load(); i < was && !opened.compare_exchange_weak(was, i);) {
        }
        return;
      }
      plain[i] = static_cast<std::size_t>(out);
    });
    const std::size_t good = opened.load();
    // Every index below good has opened, so its plain entry was set in this round.
    for (std::size_t i = 0; i < good; ++i) {
      auto written = sink.write_all(crypto::ByteView(work.data() + i * kSealedSegmentBytes, plain[i]));
      if (!written) {
        crypto::wipe(work.data(), work.size());
        return std::unexpected(Error::storage(std::move(written.error())));
      }
      count += plain[i];
    }
    // Clears this batch's plaintext before the next read or the error return.
    crypto::wipe(work.data(), bytes);
    if (good < k) return std::unexpected(no_decrypt());
  }
  // Reached only after every segment has opened and been written.
  if (auto f = sink.flush(); !f) return std::unexpected(Error::storage(std::move(f.error())));
  return count;
}

// The extension must match the one remove_part_files looks for, or leftover files would never be
// cleaned up.
std::filesystem::path part_path(const std::filesystem::path& dir, std::string_view token) {
  return dir / (std::string(token) + ".part");
}

// Failure to remove the file is ignored, but the key held here is wiped either way.
void delete_(SealedRecording&& recording) {
  SealedRecording r(std::move(recording));
  std::error_code ec;
  std::filesystem::remove(r.path, ec);
  crypto::wipe(r.key.data(), r.key.size());
}

// Goes by name and file type alone, so it would also delete a recording still being written in
// that folder. A folder that cannot be opened counts as 0, and a file that cannot be removed is
// skipped.
std::size_t remove_part_files(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return 0;
  std::size_t removed = 0;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::filesystem::path& p = it->path();
    if (p.extension().native() != ".part") continue;
    std::error_code kind;
    // Without this check an empty folder named like a recording would be removed too.
    if (!it->is_regular_file(kind) || kind) continue;
    std::error_code gone;
    if (std::filesystem::remove(p, gone) && !gone) ++removed;
  }
  return removed;
}

}  // namespace zolt_client::recording
