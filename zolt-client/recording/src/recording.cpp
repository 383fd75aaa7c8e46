#include "zolt_client/recording/recording.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include "crypto/crypto.hpp"
#include "zolt_client/base/saturate.hpp"

namespace zolt_client::recording {

namespace {

using Nonce = std::array<std::uint8_t, crypto::kXChaChaNonce>;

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

std::expected<void, std::string> write_fd(int fd, crypto::ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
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

RecordingKeys RecordingKeys::random() {
  crypto::init();
  RecordingKeys k;
  k.key.resize(kKeyBytes);
  crypto::random_fill(k.key);
  crypto::random_fill(k.prefix);
  return k;
}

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

void RecordingWriter::close_and_delete() noexcept {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

std::expected<void, Error> RecordingWriter::seal_and_write(crypto::ByteView plain, bool last) {
  if (exhausted_) return std::unexpected(too_long());
  const Nonce nonce = segment_nonce(prefix_, counter_, last);
  sealed_.resize(plain.size() + kTagBytes);
  unsigned long long out = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(sealed_.data(), &out, plain.data(), plain.size(), nullptr, 0,
                                                 nullptr, nonce.data(), key_.data()) != 0 ||
      out != sealed_.size())
    return std::unexpected(Error::crypto("recording encryption"));
  if (fd_ < 0) return std::unexpected(finished_error());
  const off_t at = ::lseek(fd_, 0, SEEK_CUR);
  if (at < 0) return std::unexpected(storage_errno());
  if (auto w = write_fd(fd_, sealed_); !w) {
    // A refused write may have left part of the segment behind; it goes, so that a retry
    // writes the segment whole in its place.
    if (::ftruncate(fd_, at) != 0 || ::lseek(fd_, at, SEEK_SET) != at) {
      ::close(std::exchange(fd_, -1));  // the file stays for the start-up clean-up
    }
    return std::unexpected(Error::storage(std::move(w.error())));
  }
  if (counter_ == std::numeric_limits<std::uint32_t>::max()) {
    exhausted_ = true;
    return std::unexpected(too_long());
  }
  ++counter_;
  return {};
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
  if (keys.key.size() != kKeyBytes) return std::unexpected(Error::crypto("recording encryption"));
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(Error::storage(ec.message()));
  }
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

std::expected<void, Error> append(RecordingWriter& w, crypto::ByteView bytes) {
  if (w.fd_ < 0) return std::unexpected(finished_error());
  const std::uint64_t total = saturating_add<std::uint64_t>(w.total_, bytes.size());
  if (total > w.limit_)
    return std::unexpected(Error::invalid("the recording reached the " + std::to_string(w.limit_ >> 30) +
                                          " GiB limit"));
  w.total_ = total;
  // A full buffer is sealed only once more bytes follow it; full segments of the input that more
  // bytes follow are sealed straight from it.
  // On a failure the bytes not sealed yet stay buffered, as if they had all been taken first.
  std::size_t pos = 0;
  auto keep_rest = [&] {
    w.buffer_.insert(w.buffer_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(pos), bytes.end());
  };
  while (pos < bytes.size()) {
    // More than a segment waits only after a refused write.
    if (w.buffer_.size() >= kSegmentBytes) {
      if (auto r = write_segment(w, false); !r) return keep_rest(), r;
      continue;
    }
    const std::size_t left = bytes.size() - pos;
    if (w.buffer_.empty() && left > kSegmentBytes) {
      if (auto r = w.seal_and_write(bytes.subspan(pos, kSegmentBytes), false); !r) return keep_rest(), r;
      pos += kSegmentBytes;
      continue;
    }
    const std::size_t take = std::min(kSegmentBytes - w.buffer_.size(), left);
    w.buffer_.insert(w.buffer_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                     bytes.begin() + static_cast<std::ptrdiff_t>(pos + take));
    pos += take;
  }
  return {};
}

std::expected<void, Error> write_segment(RecordingWriter& w, bool last) {
  const std::size_t n = last ? w.buffer_.size() : std::min(kSegmentBytes, w.buffer_.size());
  if (auto r = w.seal_and_write(crypto::ByteView(w.buffer_.data(), n), last); !r) return r;
  crypto::wipe(w.buffer_.data(), n);
  w.buffer_.erase(w.buffer_.begin(), w.buffer_.begin() + static_cast<std::ptrdiff_t>(n));
  return {};
}

std::expected<SealedRecording, Error> finish(RecordingWriter&& writer) {
  RecordingWriter w(std::move(writer));  // dropped with its file open on failure: the file goes
  while (w.buffer_.size() >= kSegmentBytes)
    if (auto r = write_segment(w, false); !r) return std::unexpected(std::move(r.error()));
  if (auto r = write_segment(w, true); !r) return std::unexpected(std::move(r.error()));
  const int fd = std::exchange(w.fd_, -1);
  if (::fsync(fd) != 0) {
    Error e = storage_errno();
    ::close(fd);  // the file stays for the start-up clean-up
    return std::unexpected(std::move(e));
  }
  ::close(fd);
  return SealedRecording{w.path_, std::move(w.key_), w.total_};
}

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
  if (r < kTagBytes || body > kLargestBody) return std::unexpected(no_decrypt());

  crypto::SecretBytes work(kSealedSegmentBytes);
  std::uint64_t count = 0;
  for (std::uint64_t i = 0; i <= n; ++i) {
    const bool last = i == n;
    const auto sealed = static_cast<std::size_t>(last ? r : kSealedSegmentBytes);
    if (!in.read_exact(std::span<std::uint8_t>(work.data(), sealed))) return std::unexpected(no_decrypt());
    const Nonce nonce = segment_nonce(prefix, static_cast<std::uint32_t>(i), last);
    unsigned long long plain = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(work.data(), &plain, nullptr, work.data(), sealed, nullptr, 0,
                                                   nonce.data(), rec.key.data()) != 0)
      return std::unexpected(no_decrypt());
    auto written = sink.write_all(crypto::ByteView(work.data(), static_cast<std::size_t>(plain)));
    crypto::wipe(work.data(), static_cast<std::size_t>(plain));
    if (!written) return std::unexpected(Error::storage(std::move(written.error())));
    count += plain;
  }
  if (auto f = sink.flush(); !f) return std::unexpected(Error::storage(std::move(f.error())));
  return count;
}

std::filesystem::path part_path(const std::filesystem::path& dir, std::string_view token) {
  return dir / (std::string(token) + ".part");
}

void delete_(SealedRecording&& recording) {
  SealedRecording r(std::move(recording));
  std::error_code ec;
  std::filesystem::remove(r.path, ec);
  crypto::wipe(r.key.data(), r.key.size());
}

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
    if (!it->is_regular_file(kind) || kind) continue;
    std::error_code gone;
    if (std::filesystem::remove(p, gone) && !gone) ++removed;
  }
  return removed;
}

}  // namespace zolt_client::recording
