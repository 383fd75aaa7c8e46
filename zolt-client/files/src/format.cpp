/*
 * Encrypts a file into a header followed by separately sealed chunks of equal stride, and reads
 * any window of the plaintext back. seal_file pads the size, seals chunks in parallel a group at a
 * time, and hashes and writes each finished group on a second thread. open_file checks the header
 * and builds an AttachmentReader, which finds a chunk by its index and opens just those a window
 * touches. Both directions derive padded size, chunk count and nonces with the same helpers; if
 * they disagreed, tags would no longer verify. The functions at the end run this work through
 * run_blocking.
 */
#include "zolt_client/files/format.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "crypto/crypto.hpp"
#include "zolt_client/files/pool.hpp"
#include "zolt_proto/encoding.hpp"

namespace zolt_client::attachments {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Compares against kMax - b before adding, so the sum cannot wrap: with a = kMax - 1 and b = 5 the
// result is kMax, not 3.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > kMax - b ? kMax : a + b;
}

// v must not be zero, because __builtin_clzll is undefined there. For 1000 it gives 9.
int floor_log2(std::uint64_t v) {
  return 63 - __builtin_clzll(v);
}

using Nonce = std::array<std::uint8_t, crypto::kXChaChaNonce>;

// The prefix fills the front, bytes 19 to 22 hold the index with the high byte first, and byte 23
// marks the last chunk. Index 258 gives 0, 0, 1, 2. The index keeps chunks from being swapped
// unnoticed, and the last mark keeps a file cut at a chunk boundary from passing as complete.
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
  // For two full chunks and 10 bytes more, chunks 0 and 1 are full, chunk 2 has 10 bytes, and any
  // later index gives 0 rather than wrapping below zero.
  const std::uint64_t start = i * kChunkBytes;
  return start >= padded ? 0 : std::min<std::uint64_t>(padded - start, kChunkBytes);
}

// The same error serves a wrong key length, a bad header, a window out of range, a short chunk and
// a failed tag, so a caller is not told which it was.
Error no_decrypt() {
  return Error::security(std::string(kNoDecrypt));
}

// Chunks are sealed and opened in groups of this many, spread over a few threads: the chunks of
// a file are independent, and one thread alone cannot also hash what it encrypts at AEAD speed.
constexpr std::size_t kGroupChunks = 16;
// Counts the calling thread too, so the crew starts three helpers.
constexpr std::size_t kThreads = 4;

// Helper threads that live as long as the process, so a file's chunk groups do not each pay for
// starting threads. Several files may be sealed or opened at once: their groups queue here.
class Crew {
 public:
  static Crew& get() {
    static Crew crew;
    return crew;
  }

  // fn(0) .. fn(n - 1), on the calling thread and the helpers; returns when all are done.
  void run(std::size_t n, const std::function<void(std::size_t)>& fn) {
    if (n == 0) return;
    // The job lives on this stack frame while the queue holds a bare pointer to it, so run must
    // not return while a helper could still reach it.
    Job job{&fn, n};
    {
      std::lock_guard lock(m_);
      jobs_.push_back(&job);
    }
    work_.notify_all();
    // Caller and helpers draw from one counter, so each index is run once. Since the caller takes
    // part, its job advances even when all helpers are busy with other files.
    for (std::size_t i; (i = job.next.fetch_add(1)) < n;) {
      fn(i);
      std::lock_guard lock(m_);
      ++job.done;
    }
    std::unique_lock lock(m_);
    // The job may still be queued if the caller drew the last index and no helper has looked
    // since. It must go before this frame ends; if a helper has already popped it, this does
    // nothing.
    std::erase(jobs_, &job);
    // Helpers may still be running indexes they drew earlier. They raise done under m_ and do not
    // touch the job after the last one, so from here it can be destroyed.
    finished_.wait(lock, [&] { return job.done == job.n; });
  }

 private:
  struct Job {
    const std::function<void(std::size_t)>* fn;
    std::size_t n;
    // Runs past n, because each thread that looks for more work draws one index too many before it
    // stops.
    std::atomic<std::size_t> next{0};
    std::size_t done = 0;  // under m_
  };

  Crew() {
    for (std::size_t t = 1; t < kThreads; ++t) threads_.emplace_back([this] { work(); });
  }
  ~Crew() {
    {
      // Set under the lock, so a helper cannot test the flag, miss the wake-up and then sleep for
      // good.
      std::lock_guard lock(m_);
      stopping_ = true;
    }
    work_.notify_all();
  }

  void work() {
    std::unique_lock lock(m_);
    for (;;) {
      work_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      Job* job = jobs_.front();
      // Drawn while m_ is held and the job is still queued, which is what lets run rule out late
      // arrivals by erasing it.
      const std::size_t i = job->next.fetch_add(1);
      if (i >= job->n) {
        jobs_.pop_front();  // every index is taken; its caller waits for the rest
        continue;
      }
      // The lock is dropped only while fn runs. The job may leave the queue meanwhile but stays
      // alive, because its done count is still short of n.
      lock.unlock();
      (*job->fn)(i);
      lock.lock();
      // Several callers can be waiting on the one condition, each for its own job, so all are
      // woken.
      if (++job->done == job->n) finished_.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable work_, finished_;
  std::deque<Job*> jobs_;
  bool stopping_ = false;
  // Being declared last, the threads are destroyed first, while the mutex, conditions and queue
  // they use still exist.
  std::vector<std::jthread> threads_;  // joined after stopping_ is set
};

// fn is passed by reference, not copied, which works because run blocks until it is finished with
// it. It is called from several threads at once, so it may write only to data of its own index or
// to atomics.
template <class Fn>
void parallel_for(std::size_t n, const Fn& fn) {
  Crew::get().run(n, std::function<void(std::size_t)>(std::cref(fn)));
}

}  // namespace

// Rounds up so that the stored length reveals only a coarse size, with steps that grow with the
// file. For 1000: e = 9, s = 4, mask = 31, giving 1024. For 1025: e = 10, mask = 63, giving 1088.
// Sizes 0 and 1 both give 1, which also keeps zero away from floor_log2.
std::uint64_t padded_length(std::uint64_t plain) {
  if (plain < 2) return 1;
  const int e = floor_log2(plain);
  const int s = floor_log2(static_cast<std::uint64_t>(e)) + 1;
  const std::uint64_t mask = (std::uint64_t{1} << (e - s)) - 1;
  // Rounding up would wrap here, so the largest multiple of the step that fits is used instead.
  if (plain > kMax - mask) return kMax & ~mask;
  return (plain + mask) & ~mask;
}

// Rounds up by testing the remainder instead of adding first, so sizes near the maximum cannot
// overflow.
std::uint64_t chunk_count(std::uint64_t padded) {
  return std::max<std::uint64_t>(1, padded / kChunkBytes + (padded % kChunkBytes != 0));
}

// Matches the byte count a successful seal_file reports. A total too large for 64 bits gives the
// maximum instead of a small wrapped number; the division tests the tag product before it is
// computed.
std::uint64_t sealed_length(std::uint64_t plain) {
  const std::uint64_t p = padded_length(plain);
  const std::uint64_t tags = chunk_count(p);
  if (tags > (kMax - kHeaderBytes) / kTagBytes) return kMax;
  return sat_add(sat_add(kHeaderBytes, p), tags * kTagBytes);
}

// Chunk indexes start at 0 in every file, so nonces differ between files only through these
// values.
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

// The same key and prefix must never seal two different contents, since the chunk nonces would
// repeat. Any file at path is emptied first, and an error after that leaves there whatever was
// already written.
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

  // Covers the header and every sealed chunk in file order, so the digest equals what
  // sha256_of_file gives for the finished file.
  crypto::Sha256 hash;
  std::array<std::uint8_t, kHeaderBytes> header{};
  std::memcpy(header.data(), kMagic.data(), kMagic.size());
  std::copy(keys.prefix.begin(), keys.prefix.end(), header.begin() + kMagic.size());
  if (auto w = write_full(out.get(), header); !w) return std::unexpected(io_error(std::move(w.error())));
  hash.update(header);
  std::uint64_t counter = kHeaderBytes;

  // Two groups of chunk buffers: while one is hashed and written, the next is read and sealed.
  struct Group {
    // Chunks are sealed in place, so each slot has room for the tag behind the plaintext.
    crypto::SecretBytes buf = crypto::SecretBytes(kGroupChunks * kStrideBytes);
    // Padded plaintext bytes per chunk, without the tag.
    std::array<std::size_t, kGroupChunks> len{};
    std::size_t count = 0;
  };
  std::array<Group, 2> groups;
  std::future<std::expected<void, Error>> writer;
  struct Join {  // the writer uses this frame's groups and hash until it is done
    std::future<std::expected<void, Error>>& f;
    ~Join() {
      if (f.valid()) f.wait();
    }
  } join{writer};
  // Hash and file must see the pieces in the same order. Neither is locked: they rely on one
  // writer running at a time, which the loop below ensures.
  auto write_group = [&](const Group& g) -> std::expected<void, Error> {
    for (std::size_t k = 0; k < g.count; ++k) {
      const crypto::ByteView piece(g.buf.data() + k * kStrideBytes, g.len[k] + kTagBytes);
      hash.update(piece);
      if (auto w = write_full(out.get(), piece); !w) return std::unexpected(io_error(std::move(w.error())));
    }
    return {};
  };

  std::uint64_t remaining = size;
  std::size_t current = 0;
  for (std::uint64_t first = 0; first < chunks; first += kGroupChunks, current ^= 1) {
    Group& g = groups[current];
    g.count = static_cast<std::size_t>(std::min<std::uint64_t>(kGroupChunks, chunks - first));
    for (std::size_t k = 0; k < g.count; ++k) {
      std::uint8_t* buf = g.buf.data() + k * kStrideBytes;
      const std::size_t u = static_cast<std::size_t>(chunk_plain(padded, first + k));
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(u, remaining));
      std::size_t got = 0;
      // A source may return less than asked, so reading goes on until the chunk has its share. An
      // end before size bytes is an error; bytes beyond size are never asked for. The min keeps a
      // source that reports too much from pushing got past want.
      while (got < want) {
        auto n = source->read(std::span<std::uint8_t>(buf + got, want - got));
        if (!n) return std::unexpected(io_error(std::move(n.error())));
        if (*n == 0) return std::unexpected(Error::invalid(std::string(kGotShorter)));
        got += std::min(*n, want - got);
      }
      // The bytes between the real size and the padded one are zeros: a file of 1000 bytes gets 24
      // of them, in total, to reach 1024.
      std::memset(buf + want, 0, u - want);
      g.len[k] = u;
      remaining -= want;
    }
    // Atomic because any of the threads may clear it.
    std::atomic<bool> sealed_all{true};
    parallel_for(g.count, [&](std::size_t k) {
      std::uint8_t* buf = g.buf.data() + k * kStrideBytes;
      const std::uint64_t i = first + k;
      const Nonce nonce = chunk_nonce(keys.prefix, i, i + 1 == chunks);
      unsigned long long sealed = 0;
      // libsodium allows input and output to overlap, so the ciphertext replaces the plaintext and
      // the tag follows it.
      if (crypto_aead_xchacha20poly1305_ietf_encrypt(buf, &sealed, buf, g.len[k], nullptr, 0, nullptr,
                                                     nonce.data(), keys.key.data()) != 0 ||
          sealed != g.len[k] + kTagBytes)
        sealed_all = false;
    });
    if (!sealed_all) return std::unexpected(encryption_error());
    // The previous group must be written before the next writer starts. This keeps the order of
    // hash and file, and frees the other buffer, which the next round fills.
    if (writer.valid()) {
      if (auto w = writer.get(); !w) return std::unexpected(std::move(w.error()));
    }
    for (std::size_t k = 0; k < g.count; ++k) counter += g.len[k] + kTagBytes;
    // Passed by reference, so this group must stay untouched until the writer's result is
    // collected.
    writer = std::async(std::launch::async, write_group, std::cref(g));
  }
  if (writer.valid()) {
    if (auto w = writer.get(); !w) return std::unexpected(std::move(w.error()));
  }
  source.reset();
  // Success is reported only after the data has been pushed to disk.
  if (::fsync(out.get()) != 0) return std::unexpected(io_error(errno_text()));
  const auto digest = hash.finish();
  return SealedFile{crypto::to_hex(digest), std::move(keys.key), counter};
}

// chunks_ is computed from padded_, so padded_ has to stay declared before it in the class. The
// size comes from the caller, not from the file's length.
AttachmentReader::AttachmentReader(Fd file, std::uint64_t size, crypto::SecretBytes key, const Prefix& prefix)
    : file_(std::move(file)),
      padded_(padded_length(size)),
      chunks_(chunk_count(padded_)),
      size_(size),
      key_(std::move(key)),
      prefix_(prefix) {}

// Clamps the window to the file: with size 100, offset 90 and len 50 give 10 bytes. An offset at
// or past the end gives an empty result, not an error, and a huge len simply means up to the end.
std::expected<crypto::SecretBytes, Error> AttachmentReader::read_at(std::uint64_t offset,
                                                                    std::uint64_t len) const {
  crypto::SecretBytes out, scratch;
  const std::uint64_t end = std::min(size_, sat_add(offset, len));
  if (offset >= end) return out;
  out.resize(static_cast<std::size_t>(end - offset));
  if (auto r = read_into(offset, out, scratch); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// Stricter than read_at: a window reaching past the size is an error. On failure out may already
// hold some opened chunks, so its content must not be used.
std::expected<void, Error> AttachmentReader::read_into(std::uint64_t offset, std::span<std::uint8_t> out,
                                                       crypto::SecretBytes& scratch) const {
  const std::uint64_t end = offset + out.size();
  if (out.empty()) return {};
  if (end > size_) return std::unexpected(no_decrypt());
  const std::uint64_t first = offset / kChunkBytes, last = (end - 1) / kChunkBytes;
  if (last >= chunks_) return std::unexpected(no_decrypt());
  const std::size_t need =
      static_cast<std::size_t>(std::min<std::uint64_t>(last - first + 1, kGroupChunks)) * kStrideBytes;
  // Only ever grows, and to no more than a group of chunks, so a caller can keep one scratch
  // across many reads.
  if (scratch.size() < need) scratch.resize(need);
  for (std::uint64_t group = first; group <= last; group += kGroupChunks) {
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(kGroupChunks, last - group + 1));
    std::atomic<bool> opened_all{true};
    parallel_for(count, [&](std::size_t k) {
      const std::uint64_t i = group + k;
      std::uint8_t* chunk = scratch.data() + k * kStrideBytes;
      const std::size_t plain = static_cast<std::size_t>(chunk_plain(padded_, i));
      const std::size_t t = plain + kTagBytes;
      // A positioned read leaves the descriptor's offset alone, so threads can share the one file.
      auto got = pread_full(file_.get(), std::span<std::uint8_t>(chunk, t), kHeaderBytes + i * kStrideBytes);
      const Nonce nonce = chunk_nonce(prefix_, i, i + 1 == chunks_);
      // This chunk's part of the window. A chunk the window holds whole is opened straight into
      // it (the tag is checked before anything is written); a part goes through the scratch.
      const std::uint64_t from = std::max(offset, i * kChunkBytes);
      const std::uint64_t to = std::min(end, i * kChunkBytes + plain);
      // A last chunk with padding is never whole, because the window ends at the real size. Its
      // padding therefore lands in the scratch and not beyond the end of out.
      const bool whole = from == i * kChunkBytes && to == i * kChunkBytes + plain;
      std::uint8_t* dest = whole ? out.data() + (from - offset) : chunk;
      unsigned long long opened = 0;
      if (!got || *got != t ||
          crypto_aead_xchacha20poly1305_ietf_decrypt(dest, &opened, nullptr, chunk, t, nullptr, 0,
                                                     nonce.data(), key_.data()) != 0) {
        opened_all = false;
        return;
      }
      if (!whole)
        std::memcpy(out.data() + (from - offset), chunk + (from - i * kChunkBytes),
                    static_cast<std::size_t>(to - from));
    });
    if (!opened_all) return std::unexpected(no_decrypt());
  }
  return {};
}

// Gives at most one chunk's worth per call and 0 at the end. The position moves only after a
// successful read, so a failed one can be repeated.
std::expected<std::size_t, std::string> AttachmentReader::read(std::span<std::uint8_t> buffer) {
  if (buffer.empty() || pos >= size_) return 0;
  auto bytes = read_at(pos, std::min<std::uint64_t>(buffer.size(), kChunkBytes));
  if (!bytes) return std::unexpected(bytes.error().to_string());
  std::copy(bytes->begin(), bytes->end(), buffer.begin());
  pos += bytes->size();
  return bytes->size();
}

// Only the key's length and the header are checked here, and no chunk is opened. A wrong key of
// the right length therefore shows up at the first read.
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
    // A buffer not filled means the end was reached, which saves another read. The zero test above
    // covers empty files and exact multiples of the buffer.
    if (*n < buf.size()) break;
  }
  return crypto::to_hex(hash.finish());
}

namespace {
void wipe_key(Attachment& att) {
  // Must come before clear, which resets the length but does not overwrite the characters.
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
    // The reader has its own decoded key by now. Wiping before the error check covers failed opens
    // as well.
    wipe_key(att);
    if (!reader) return std::unexpected(std::move(reader.error()));
    return reader->read_at(offset, len);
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
    // The window holds a whole number of chunks, so pos stays on a chunk boundary until the final,
    // shorter piece. An empty file skips the loop and returns 0.
    for (reader->pos = 0; reader->pos < reader->size();) {
      const auto n =
          static_cast<std::size_t>(std::min<std::uint64_t>(window.size(), reader->size() - reader->pos));
      const std::span<std::uint8_t> piece(window.data(), n);
      // Failures to open a chunk leave here as storage errors, whereas read_window passes the
      // original error on.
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
