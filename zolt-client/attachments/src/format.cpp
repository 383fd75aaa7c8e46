#include "zolt_client/attachments/format.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "crypto/crypto.hpp"
#include "zolt_client/base/pool.hpp"
#include "zolt_client/base/saturate.hpp"
#include "zolt_proto/encoding.hpp"

namespace zolt_client::attachments {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

int floor_log2(std::uint64_t v) {
  return 63 - __builtin_clzll(v);
}

using Nonce = std::array<std::uint8_t, crypto::kXChaChaNonce>;

Nonce chunk_nonce(const Prefix& prefix, std::uint64_t index, bool last) {
  Nonce n{};
  std::copy(prefix.begin(), prefix.end(), n.begin());
  n[19] = static_cast<std::uint8_t>(index >> 24);
  n[20] = static_cast<std::uint8_t>(index >> 16);
  n[21] = static_cast<std::uint8_t>(index >> 8);
  n[22] = static_cast<std::uint8_t>(index);
  n[23] = last ? 1 : 0;
  return n;
}

// Padded bytes of chunk i.
std::uint64_t chunk_plain(std::uint64_t padded, std::uint64_t i) {
  const std::uint64_t start = i * kChunkBytes;
  return start >= padded ? 0 : std::min<std::uint64_t>(padded - start, kChunkBytes);
}

Error no_decrypt() {
  return Error::security(std::string(kNoDecrypt));
}

// Chunks are sealed and opened in groups of this many, spread over a few threads: the chunks of
// a file are independent, and one thread alone cannot also hash what it encrypts at AEAD speed.
constexpr std::size_t kGroupChunks = 16;
constexpr std::size_t kThreads = 4;

// Several files may be sealed or opened at once: their groups share the blocking pool's threads.
template <class Fn>
void parallel_for(std::size_t n, const Fn& fn) {
  blocking_pool().spread(n, kThreads - 1, std::function<void(std::size_t)>(std::cref(fn)));
}

}  // namespace

std::uint64_t padded_length(std::uint64_t plain) {
  if (plain < 2) return 1;
  const int e = floor_log2(plain);
  const int s = floor_log2(static_cast<std::uint64_t>(e)) + 1;
  const std::uint64_t mask = (std::uint64_t{1} << (e - s)) - 1;
  if (plain > kMax - mask) return kMax & ~mask;
  return (plain + mask) & ~mask;
}

std::uint64_t chunk_count(std::uint64_t padded) {
  return std::max<std::uint64_t>(1, padded / kChunkBytes + (padded % kChunkBytes != 0));
}

std::uint64_t sealed_length(std::uint64_t plain) {
  const std::uint64_t p = padded_length(plain);
  const std::uint64_t tags = chunk_count(p);
  if (tags > (kMax - kHeaderBytes) / kTagBytes) return kMax;
  return saturating_add<std::uint64_t>(saturating_add<std::uint64_t>(kHeaderBytes, p), tags * kTagBytes);
}

SealKeys SealKeys::random() {
  SealKeys k;
  k.key.resize(kKeyBytes);
  crypto::random_fill(k.key);
  crypto::random_fill(k.prefix);
  return k;
}

Error io_error(std::string text) {
  return Error::storage(std::move(text));
}

Error encryption_error() {
  return Error::crypto("attachment encryption");
}

std::expected<SealedFile, Error> seal_file(std::unique_ptr<ByteSource> source, std::uint64_t size,
                                           const std::filesystem::path& path) {
  return seal_file(std::move(source), size, path, SealKeys::random());
}

namespace {

// Reads this chunk's `want` plaintext bytes into `buf`, then its padding zeros up to `u`.
std::expected<void, Error> read_chunk(ByteSource& source, std::uint8_t* buf, std::size_t want,
                                      std::size_t u) {
  std::size_t got = 0;
  while (got < want) {
    auto n = source.read(std::span<std::uint8_t>(buf + got, want - got));
    if (!n) return std::unexpected(io_error(std::move(n.error())));
    if (*n == 0) return std::unexpected(Error::invalid(std::string(kGotShorter)));
    got += std::min(*n, want - got);
  }
  std::memset(buf + want, 0, u - want);
  return {};
}

// Seals the u bytes at `buf` in place, the tag after them.
bool seal_chunk(std::uint8_t* buf, std::size_t u, const SealKeys& keys, std::uint64_t i,
                std::uint64_t chunks) {
  const Nonce nonce = chunk_nonce(keys.prefix, i, i + 1 == chunks);
  unsigned long long sealed = 0;
  return crypto_aead_xchacha20poly1305_ietf_encrypt(buf, &sealed, buf, u, nullptr, 0, nullptr, nonce.data(),
                                                    keys.key.data()) == 0 &&
         sealed == u + kTagBytes;
}

// Files of fewer chunks are sealed chunk by chunk on the calling thread, in one reused buffer.
constexpr std::uint64_t kPipelineChunks = 8;
// Larger files go through a ring of chunk slots: the calling thread and the helpers each take the
// next chunk from the source in turn and seal it in its slot; one thread hashes and another writes
// the sealed chunks in file order; a slot is reused once both have passed it. No stage waits for a
// group of chunks, so a thread the scheduler holds back delays only its own chunk, and the hash
// (the one step that cannot be spread) never waits for the writes.
constexpr std::size_t kRingChunks = 16;
constexpr std::size_t kSealHelpers = 2;

class SealPipeline {
 public:
  SealPipeline(ByteSource& source, std::uint64_t size, std::uint64_t padded, std::uint64_t chunks,
               const SealKeys& keys, int out, crypto::Sha256& hash)
      : source_(source),
        remaining_(size),
        padded_(padded),
        chunks_(chunks),
        keys_(keys),
        out_(out),
        hash_(hash) {}

  std::expected<void, Error> run() {
    {
      std::vector<std::jthread> threads;
      try {
        for (std::size_t t = 0; t < kSealHelpers; ++t) threads.emplace_back([this] { seal(); });
        threads.emplace_back([this] {
          in_order(
              [this](crypto::ByteView piece) -> std::expected<void, Error> {
                hash_.update(piece);
                return {};
              },
              hashed_);
        });
        threads.emplace_back([this] {
          in_order(
              [this](crypto::ByteView piece) -> std::expected<void, Error> {
                if (auto w = write_full(out_, piece); !w)
                  return std::unexpected(io_error(std::move(w.error())));
                return {};
              },
              written_);
        });
        seal();
      } catch (const std::system_error& e) {
        fail(Error::storage(e.what()));  // the threads already started end, and are joined below
      }
    }  // every thread has ended here
    if (error_) return std::unexpected(std::move(*error_));
    return {};
  }

 private:
  std::uint8_t* slot(std::uint64_t i) { return ring_.data() + (i % kRingChunks) * kStrideBytes; }

  void fail(Error e) {
    std::lock_guard lock(m_);
    if (!error_) error_ = std::move(e);
    free_.notify_all();
    sealed_cv_.notify_all();
  }

  // A sealer: takes the next chunk from the source while no one else reads it and its slot is free,
  // then seals it there.
  void seal() {
    for (;;) {
      std::unique_lock lock(m_);
      free_.wait(lock, [&] {
        return error_ || next_ >= chunks_ || (!reading_ && next_ < std::min(hashed_, written_) + kRingChunks);
      });
      if (error_ || next_ >= chunks_) return;
      const std::uint64_t i = next_++;
      reading_ = true;
      lock.unlock();
      const auto u = static_cast<std::size_t>(chunk_plain(padded_, i));
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(u, remaining_));
      auto got = read_chunk(source_, slot(i), want, u);
      remaining_ -= want;
      lock.lock();
      reading_ = false;
      if (!got) return fail_locked(std::move(got.error()));
      // The sealers wait alike, so one may take the source next; all of them end when every chunk
      // is taken.
      if (next_ < chunks_)
        free_.notify_one();
      else
        free_.notify_all();
      lock.unlock();
      if (!seal_chunk(slot(i), u, keys_, i, chunks_)) return fail(encryption_error());
      lock.lock();
      sealed_[i % kRingChunks] = i + 1;
      // Only the chunk the hash or the write waits for wakes them; later ones they find done.
      if (i == hashed_ || i == written_) sealed_cv_.notify_all();
    }
  }

  void fail_locked(Error e) {
    if (!error_) error_ = std::move(e);
    free_.notify_all();
    sealed_cv_.notify_all();
  }

  // Hands every sealed chunk to `step` in file order, counting the chunks done in `done`.
  template <class Step>
  void in_order(const Step& step, std::uint64_t& done) {
    for (std::uint64_t i = 0; i < chunks_; ++i) {
      {
        std::unique_lock lock(m_);
        sealed_cv_.wait(lock, [&] { return error_ || sealed_[i % kRingChunks] == i + 1; });
        if (error_) return;
      }
      const auto t = static_cast<std::size_t>(chunk_plain(padded_, i)) + kTagBytes;
      if (auto r = step(crypto::ByteView(slot(i), t)); !r) return fail(std::move(r.error()));
      std::lock_guard lock(m_);
      ++done;
      if (std::min(hashed_, written_) == done) free_.notify_one();  // chunk i's slot is free now
    }
  }

  ByteSource& source_;
  std::uint64_t remaining_;  // taken from the source; used by the one sealer reading it
  const std::uint64_t padded_, chunks_;
  const SealKeys& keys_;
  const int out_;
  crypto::Sha256& hash_;
  crypto::SecretBytes ring_ = crypto::SecretBytes(kRingChunks * kStrideBytes);

  std::mutex m_;
  std::condition_variable free_, sealed_cv_;
  // Under m_:
  std::uint64_t next_ = 0;                           // the next chunk to take from the source
  bool reading_ = false;                             // a sealer is taking a chunk from the source
  std::array<std::uint64_t, kRingChunks> sealed_{};  // per slot: the chunk sealed there, plus one
  std::uint64_t hashed_ = 0, written_ = 0;           // chunks hashed and written, in file order
  std::optional<Error> error_;
};

}  // namespace

std::expected<SealedFile, Error> seal_file(std::unique_ptr<ByteSource> source, std::uint64_t size,
                                           const std::filesystem::path& path, SealKeys keys) {
  crypto::init();
  if (keys.key.size() != kKeyBytes) return std::unexpected(encryption_error());
  const std::uint64_t padded = padded_length(size);
  const std::uint64_t chunks = chunk_count(padded);
  // The chunk number is 32 bits wide in the nonce.
  if (chunks > (std::uint64_t{1} << 32)) return std::unexpected(encryption_error());

  int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (raw < 0) return std::unexpected(io_error(errno_text()));
  Fd out(raw);

  crypto::Sha256 hash;
  std::array<std::uint8_t, kHeaderBytes> header{};
  std::memcpy(header.data(), kMagic.data(), kMagic.size());
  std::copy(keys.prefix.begin(), keys.prefix.end(), header.begin() + kMagic.size());
  if (auto w = write_full(out.get(), header); !w) return std::unexpected(io_error(std::move(w.error())));
  hash.update(header);

  if (chunks >= kPipelineChunks) {
    if (auto r = SealPipeline(*source, size, padded, chunks, keys, out.get(), hash).run(); !r)
      return std::unexpected(std::move(r.error()));
  } else {
    crypto::SecretBytes buf(kStrideBytes);
    std::uint64_t remaining = size;
    for (std::uint64_t i = 0; i < chunks; ++i) {
      const auto u = static_cast<std::size_t>(chunk_plain(padded, i));
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(u, remaining));
      if (auto r = read_chunk(*source, buf.data(), want, u); !r) return std::unexpected(std::move(r.error()));
      remaining -= want;
      if (!seal_chunk(buf.data(), u, keys, i, chunks)) return std::unexpected(encryption_error());
      const crypto::ByteView piece(buf.data(), u + kTagBytes);
      hash.update(piece);
      if (auto w = write_full(out.get(), piece); !w) return std::unexpected(io_error(std::move(w.error())));
    }
  }
  source.reset();
  if (::fsync(out.get()) != 0) return std::unexpected(io_error(errno_text()));
  const auto digest = hash.finish();
  return SealedFile{crypto::to_hex(digest), std::move(keys.key), sealed_length(size)};
}
AttachmentReader::AttachmentReader(Fd file, std::uint64_t size, crypto::SecretBytes key, const Prefix& prefix)
    : file_(std::move(file)),
      padded_(padded_length(size)),
      chunks_(chunk_count(padded_)),
      size_(size),
      key_(std::move(key)),
      prefix_(prefix) {}

std::expected<crypto::SecretBytes, Error> AttachmentReader::read_at(std::uint64_t offset,
                                                                    std::uint64_t len) const {
  crypto::SecretBytes out, scratch;
  const std::uint64_t end = std::min(size_, saturating_add<std::uint64_t>(offset, len));
  if (offset >= end) return out;
  out.resize(static_cast<std::size_t>(end - offset));
  if (auto r = read_into(offset, out, scratch); !r) return std::unexpected(std::move(r.error()));
  return out;
}

namespace {

// preadv until every vector is full or the file ends; the count read.
std::expected<std::size_t, std::string> preadv_full(int fd, std::span<iovec> vecs, std::uint64_t offset) {
  std::size_t got = 0;
  while (!vecs.empty()) {
    const ssize_t n =
        ::preadv(fd, vecs.data(), static_cast<int>(vecs.size()), static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    for (auto left = static_cast<std::size_t>(n); left > 0 && !vecs.empty();) {
      const std::size_t take = std::min(left, vecs.front().iov_len);
      vecs.front().iov_base = static_cast<std::uint8_t*>(vecs.front().iov_base) + take;
      vecs.front().iov_len -= take;
      left -= take;
      if (vecs.front().iov_len == 0) vecs = vecs.subspan(1);
    }
  }
  return got;
}

}  // namespace

std::expected<void, Error> AttachmentReader::read_into(std::uint64_t offset, std::span<std::uint8_t> out,
                                                       crypto::SecretBytes& scratch) const {
  const std::uint64_t end = offset + out.size();
  if (out.empty()) return {};
  if (end > size_) return std::unexpected(no_decrypt());
  const std::uint64_t first = offset / kChunkBytes, last = (end - 1) / kChunkBytes;
  if (last >= chunks_) return std::unexpected(no_decrypt());
  // A chunk the window holds whole is read straight into its place in `out` (its tag beside) and
  // opened there, the tag checked before anything is decrypted; only the window's first and last
  // chunk, when it holds them in part, go through the scratch, one slot each.
  const auto holds_whole = [&](std::uint64_t i) {
    return offset <= i * kChunkBytes && i * kChunkBytes + chunk_plain(padded_, i) <= end;
  };
  const bool part_first = !holds_whole(first), part_last = last != first && !holds_whole(last);
  const std::size_t slots = std::size_t{part_first} + std::size_t{part_last};
  if (scratch.size() < slots * kStrideBytes) scratch.resize(slots * kStrideBytes);
  const auto count = static_cast<std::size_t>(last - first + 1);
  std::vector<std::array<std::uint8_t, kTagBytes>> tags(count);
  std::atomic<bool> opened_all{true};
  parallel_for(count, [&](std::size_t k) {
    if (!opened_all.load(std::memory_order_relaxed)) return;
    const std::uint64_t i = first + k;
    const std::size_t plain = static_cast<std::size_t>(chunk_plain(padded_, i));
    const bool whole = holds_whole(i);
    std::uint8_t* body = whole ? out.data() + (i * kChunkBytes - offset)
                               : scratch.data() + (i == first || !part_first ? 0 : kStrideBytes);
    std::uint8_t* tag = tags[k].data();
    std::array<iovec, 2> vecs{iovec{body, plain}, iovec{tag, kTagBytes}};
    auto got = preadv_full(file_.get(), vecs, kHeaderBytes + i * kStrideBytes);
    const Nonce nonce = chunk_nonce(prefix_, i, i + 1 == chunks_);
    if (!got || *got != plain + kTagBytes ||
        crypto_aead_xchacha20poly1305_ietf_decrypt_detached(body, nullptr, body, plain, tag, nullptr, 0,
                                                            nonce.data(), key_.data()) != 0) {
      opened_all = false;
      return;
    }
    if (!whole) {
      const std::uint64_t from = std::max(offset, i * kChunkBytes),
                          to = std::min(end, i * kChunkBytes + plain);
      std::memcpy(out.data() + (from - offset), body + (from - i * kChunkBytes),
                  static_cast<std::size_t>(to - from));
    }
  });
  if (!opened_all) return std::unexpected(no_decrypt());
  return {};
}

std::expected<std::size_t, std::string> AttachmentReader::read(std::span<std::uint8_t> buffer) {
  if (buffer.empty() || pos >= size_) return 0;
  auto bytes = read_at(pos, std::min<std::uint64_t>(buffer.size(), kChunkBytes));
  if (!bytes) return std::unexpected(bytes.error().to_string());
  std::copy(bytes->begin(), bytes->end(), buffer.begin());
  pos += bytes->size();
  return bytes->size();
}

std::expected<AttachmentReader, Error> open_file(const std::filesystem::path& path, const Attachment& att) {
  crypto::init();
  auto key = zolt_proto::b64_decode_secret(att.key);
  if (!key) return std::unexpected(Error::from_proto(key.error()));
  if (key->size() != kKeyBytes) return std::unexpected(no_decrypt());
  auto fd = open_read(path);
  if (!fd) return std::unexpected(io_error(std::move(fd.error())));
  std::array<std::uint8_t, kHeaderBytes> header{};
  auto got = read_full(fd->get(), header);
  if (!got || *got != kHeaderBytes || std::memcmp(header.data(), kMagic.data(), kMagic.size()) != 0)
    return std::unexpected(no_decrypt());
  Prefix prefix{};
  std::copy(header.begin() + kMagic.size(), header.end(), prefix.begin());
  return AttachmentReader(std::move(*fd), att.size, std::move(*key), prefix);
}

std::expected<std::string, Error> sha256_of_file(const std::filesystem::path& path) {
  auto fd = open_read(path);
  if (!fd) return std::unexpected(io_error(std::move(fd.error())));
  crypto::Sha256 hash;
  crypto::Bytes buf(std::size_t{1} << 20);
  for (;;) {
    auto n = read_full(fd->get(), buf);
    if (!n) return std::unexpected(io_error(std::move(n.error())));
    if (*n == 0) break;
    hash.update(crypto::ByteView(buf.data(), *n));
    if (*n < buf.size()) break;
  }
  return crypto::to_hex(hash.finish());
}

namespace {
void wipe_key(Attachment& att) {
  crypto::wipe(att.key.data(), att.key.size());
  att.key.clear();
}
}  // namespace

std::expected<SealedFile, Error> seal_job(std::unique_ptr<ByteSource> source, std::uint64_t size,
                                          std::filesystem::path path) {
  return run_blocking([source = std::move(source), size, path = std::move(path)]() mutable {
    return seal_file(std::move(source), size, path);
  });
}

std::expected<crypto::SecretBytes, Error> read_window(Attachment att, std::filesystem::path path,
                                                      std::uint64_t offset, std::uint64_t len) {
  return run_blocking([att = std::move(att), path = std::move(path), offset,
                       len]() mutable -> std::expected<crypto::SecretBytes, Error> {
    auto reader = open_file(path, att);
    wipe_key(att);
    if (!reader) return std::unexpected(std::move(reader.error()));
    return reader->read_at(offset, len);
  });
}

std::expected<void, Error> read_window_into(Attachment att, std::filesystem::path path, std::uint64_t offset,
                                            std::span<std::uint8_t> out) {
  return run_blocking(
      [att = std::move(att), path = std::move(path), offset, out]() mutable -> std::expected<void, Error> {
        auto reader = open_file(path, att);
        wipe_key(att);
        if (!reader) return std::unexpected(std::move(reader.error()));
        crypto::SecretBytes scratch;
        return reader->read_into(offset, out, scratch);
      });
}

std::expected<std::string, Error> sha256_file_hex(std::filesystem::path path) {
  return run_blocking([path = std::move(path)] { return sha256_of_file(path); });
}

std::expected<std::uint64_t, Error> copy_plaintext(Attachment att, std::filesystem::path path,
                                                   std::unique_ptr<ByteSink> dest) {
  return run_blocking([att = std::move(att), path = std::move(path),
                       dest = std::move(dest)]() mutable -> std::expected<std::uint64_t, Error> {
    auto reader = open_file(path, att);
    wipe_key(att);
    if (!reader) return std::unexpected(std::move(reader.error()));
    // Chunk-aligned windows of a group of chunks, so each chunk is opened once, through buffers
    // kept for the whole copy.
    crypto::SecretBytes window(kGroupChunks * kChunkBytes), scratch;
    std::uint64_t total = 0;
    for (reader->pos = 0; reader->pos < reader->size();) {
      const auto n =
          static_cast<std::size_t>(std::min<std::uint64_t>(window.size(), reader->size() - reader->pos));
      const std::span<std::uint8_t> piece(window.data(), n);
      if (auto r = reader->read_into(reader->pos, piece, scratch); !r)
        return std::unexpected(Error::storage(r.error().to_string()));
      if (auto w = dest->write(piece); !w) return std::unexpected(Error::storage(std::move(w.error())));
      reader->pos += n;
      total += n;
    }
    return total;
  });
}

}  // namespace zolt_client::attachments
