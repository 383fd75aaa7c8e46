/*
 * Builds the fixed recipient and the envelopes of the corpus without any fresh randomness. A
 * plaintext is laid out by hand, sealed directly through HPKE instead of through the library's
 * seal, and stored with the result expected from opening it at kNow. Working below seal is what
 * allows plaintexts that seal would not produce, such as a wrong declared length or dirty padding.
 * The suite, label and header must match those that open uses, or the seeds fail authentication
 * before their plaintext is looked at.
 */
#include "seeds.hpp"

#include <algorithm>

#include "hpke/hpke.hpp"
#include "zolt_proto/labels.hpp"

namespace zolt_drop::fuzz {
namespace {

hpke::Suite suite() {
  return hpke::suite_for_ids(hpke::kem_id::kXWing, 0x0001, 0x0003).value();
}

// A repeatable pattern: step 7 gives 1, 8, 15 and so on, wrapping at 256.
crypto::Bytes filled(std::size_t n, std::uint8_t step) {
  crypto::Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * step + 1);
  return out;
}

void put_be(crypto::Bytes& out, std::size_t at, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i)
    out[at + i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
}

// expiry | declared length | message | zeros, `size` bytes in all.
crypto::Bytes plaintext(std::uint64_t expiry, std::uint64_t declared, const crypto::Bytes& message,
                        std::size_t size) {
  // The buffer first has room for the header and message, then is cut to `size`. That keeps the
  // writes in bounds when `size` is smaller than the header, as with the 11-byte seed.
  crypto::Bytes out(std::max(size, kPlainHeaderSize + message.size()), 0);
  put_be(out, 0, expiry, 8);
  put_be(out, 8, declared, 4);
  std::copy(message.begin(), message.end(), out.begin() + kPlainHeaderSize);
  out.resize(size);
  return out;
}

// Sealed with encapsulation randomness taken from `n`, so the corpus is the same on every run.
crypto::Bytes envelope(const crypto::Bytes& plain, std::uint8_t n) {
  hpke::Suite s = suite();
  crypto::Bytes randomness(s.kem.randomness_size, n);
  auto sender = hpke::setup_base_s_derand(s, recipient().public_bytes(),
                                          crypto::view(zolt_proto::labels::kDropInfo), randomness)
                    .value();
  const crypto::Bytes header{'Z', 'O', 'L', 'D', 0x01};
  auto ciphertext = sender.context.seal(header, plain).value();
  crypto::Bytes out = header;
  out.push_back(static_cast<std::uint8_t>(sender.enc.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(sender.enc.size() & 0xFF));
  out.insert(out.end(), sender.enc.begin(), sender.enc.end());
  out.insert(out.end(), ciphertext.begin(), ciphertext.end());
  return out;
}

}  // namespace

const KeyPair& recipient() {
  static const KeyPair pair = [] {
    // Derived from constant key material, so seeds written by one process open in another.
    auto derived = hpke::derive_key_pair(suite(), crypto::Bytes(32, 0x5a)).value();
    return KeyPair::from_parts(derived.private_key, derived.public_key).value();
  }();
  return pair;
}

std::vector<Seed> seeds() {
  std::vector<Seed> out;
  std::uint8_t n = 0;
  auto valid = [&](std::string name, std::size_t length, std::uint64_t expiry) {
    crypto::Bytes message = filled(length, 7);
    auto plain = plaintext(expiry, length, message, bucket_for(length).value());
    std::expected<crypto::Bytes, DropError> opened = message;
    // The comparison is strict, as in open: an expiry equal to kNow still opens, and kNow - 1 does
    // not.
    if (expiry < kNow) opened = std::unexpected(DropError::Expired{});
    // The counter advances with each seed, so no two envelopes share their encapsulation
    // randomness.
    out.push_back({std::move(name), envelope(plain, ++n), std::move(opened)});
  };
  valid("empty", 0, kNow + 3600);
  valid("short", 40, kNow + 86400);
  valid("bucket-1024-full", 1024 - kPlainHeaderSize, kNow);
  valid("bucket-4096-first", 1024 - kPlainHeaderSize + 1, kNow + 1);
  valid("bucket-16384", 9000, UINT64_MAX);
  valid("expired", 100, kNow - 1);
  valid("expired-at-zero", 0, 0);

  auto broken = [&](std::string name, crypto::Bytes plain) {
    out.push_back({std::move(name), envelope(plain, ++n), std::unexpected(DropError::NotADrop{})});
  };
  const crypto::Bytes message = filled(20, 3);
  // A 1024-byte plaintext has 1012 bytes after its header; declaring 1013 reaches one byte too
  // far.
  broken("length-past-the-end", plaintext(kNow + 60, 1024 - kPlainHeaderSize + 1, message, 1024));
  // With 19 declared for 20 bytes, the last message byte, 19 * 3 + 1 = 58, falls into the padding,
  // which must be zero.
  broken("length-too-short", plaintext(kNow + 60, 19, message, 1024));
  crypto::Bytes dirty = plaintext(kNow + 60, 20, message, 1024);
  dirty.back() = 1;
  broken("padding-not-zero", dirty);
  broken("shorter-than-its-header", plaintext(kNow + 60, 0, {}, kPlainHeaderSize - 1));
  return out;
}

}  // namespace zolt_drop::fuzz
