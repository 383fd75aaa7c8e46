#include "zolt_client/files/format.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "crypto/crypto.hpp"
#include "zolt_client/files/pool.hpp"
#include "zolt_proto/encoding.hpp"

namespace zolt_client::attachments {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > kMax - b ? kMax : a + b;
}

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
  return sat_add(sat_add(kHeaderBytes, p), tags * kTagBytes);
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
  std::uint64_t counter = kHeaderBytes;

  // One buffer for every chunk: filled with plaintext, sealed in place with the tag behind it.
  crypto::SecretBytes buf(kStrideBytes);
  std::uint64_t remaining = size;
  for (std::uint64_t i = 0; i < chunks; ++i) {
    const std::size_t u = static_cast<std::size_t>(chunk_plain(padded, i));
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(u, remaining));
    std::size_t got = 0;
    while (got < want) {
      auto n = source->read(std::span<std::uint8_t>(buf.data() + got, want - got));
      if (!n) return std::unexpected(io_error(std::move(n.error())));
      if (*n == 0) return std::unexpected(Error::invalid(std::string(kGotShorter)));
      got += std::min(*n, want - got);
    }
    std::memset(buf.data() + want, 0, u - want);
    const Nonce nonce = chunk_nonce(keys.prefix, i, i + 1 == chunks);
    unsigned long long sealed = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(buf.data(), &sealed, buf.data(), u, nullptr, 0, nullptr,
                                                   nonce.data(), keys.key.data()) != 0 ||
        sealed != u + kTagBytes)
      return std::unexpected(encryption_error());
    const crypto::ByteView piece(buf.data(), u + kTagBytes);
    hash.update(piece);
    if (auto w = write_full(out.get(), piece); !w) return std::unexpected(io_error(std::move(w.error())));
    counter += piece.size();
    remaining -= want;
  }
  source.reset();
  if (::fsync(out.get()) != 0) return std::unexpected(io_error(errno_text()));
  const auto digest = hash.finish();
  return SealedFile{crypto::to_hex(digest), std::move(keys.key), counter};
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
  crypto::SecretBytes out;
  const std::uint64_t end = std::min(size_, sat_add(offset, len));
  if (offset >= end) return out;
  out.reserve(static_cast<std::size_t>(end - offset));
  crypto::SecretBytes chunk(kStrideBytes);
  while (offset < end) {
    const std::uint64_t i = offset / kChunkBytes;
    if (i >= chunks_) return std::unexpected(no_decrypt());
    const std::size_t plain = static_cast<std::size_t>(chunk_plain(padded_, i));
    const std::size_t t = plain + kTagBytes;
    auto got =
        pread_full(file_.get(), std::span<std::uint8_t>(chunk.data(), t), kHeaderBytes + i * kStrideBytes);
    if (!got || *got != t) return std::unexpected(no_decrypt());
    const Nonce nonce = chunk_nonce(prefix_, i, i + 1 == chunks_);
    unsigned long long opened = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(chunk.data(), &opened, nullptr, chunk.data(), t, nullptr,
                                                   0, nonce.data(), key_.data()) != 0)
      return std::unexpected(no_decrypt());
    const std::size_t within = static_cast<std::size_t>(offset % kChunkBytes);
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(plain - within, end - offset));
    out.insert(out.end(), chunk.begin() + static_cast<std::ptrdiff_t>(within),
               chunk.begin() + static_cast<std::ptrdiff_t>(within + n));
    offset += n;
  }
  return out;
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
    reader->pos = 0;
    crypto::SecretBytes buf(kChunkBytes);
    std::uint64_t total = 0;
    for (;;) {
      auto n = reader->read(buf);
      if (!n) return std::unexpected(Error::storage(std::move(n.error())));
      if (*n == 0) break;
      if (auto w = dest->write(crypto::ByteView(buf.data(), *n)); !w)
        return std::unexpected(Error::storage(std::move(w.error())));
      total += *n;
    }
    return total;
  });
}

}  // namespace zolt_client::attachments
