#pragma once
// HPKE (RFC 9180) in base mode with secret export, over DHKEM(X25519) and X-Wing.
//
//   auto suite = hpke::Suite{hpke::dhkem_x25519(), hpke::Kdf::HkdfSha256, hpke::Aead::ChaCha20Poly1305};
//   auto sealed = hpke::seal_base(suite, recipient_pk, info, aad, plaintext);
//   auto plain  = hpke::open_base(suite, sealed->enc, recipient_sk, info, aad, sealed->ciphertext);

#include <cstdint>
#include <utility>

#include "hpke/error.hpp"
#include "hpke/kem.hpp"

namespace hpke {

enum class Kdf : std::uint16_t { HkdfSha256 = 0x0001 };
enum class Aead : std::uint16_t { Aes128Gcm = 0x0001, ChaCha20Poly1305 = 0x0003, ExportOnly = 0xFFFF };

struct Suite {
  Kem kem;
  Kdf kdf;
  Aead aead;
};

// The KEM with this id (0x0020 or 0x647A), or UnsupportedSuite.
[[nodiscard]] Result<Kem> kem_for_id(std::uint16_t kem_id);
// The suite with these ids, or UnsupportedSuite.
[[nodiscard]] Result<Suite> suite_for_ids(std::uint16_t kem_id, std::uint16_t kdf_id, std::uint16_t aead_id);

// Key, nonce and tag sizes of an AEAD (0 for the export-only one).
std::size_t aead_key_size(Aead aead) noexcept;
std::size_t aead_nonce_size(Aead aead) noexcept;
inline constexpr std::size_t kAeadTagSize = 16;

namespace detail {
// What the key schedule yields; the contexts are built from it.
struct Schedule {
  Suite suite;
  SecretBytes key;
  SecretBytes base_nonce;
  SecretBytes exporter_secret;
};
}  // namespace detail

// The state both sides share after setup: the AEAD key, base nonce, sequence number and exporter
// secret. Sender and receiver wrap it with the direction they may use.
class Context {
 public:
  explicit Context(detail::Schedule schedule) : s_(std::move(schedule)) {}
  // Secret export (RFC 9180 section 5.3); lengths above 255 * 32 fail with ExportTooLong.
  [[nodiscard]] Result<SecretBytes> export_secret(ByteView exporter_context, std::size_t length) const;
  std::uint64_t sequence() const noexcept { return sequence_; }

 protected:
  [[nodiscard]] Result<Bytes> seal_next(ByteView aad, ByteView plaintext);
  Result<SecretBytes> open_next(ByteView aad, ByteView ciphertext);

 private:
  [[nodiscard]] Result<SecretBytes> nonce() const;
  detail::Schedule s_;
  std::uint64_t sequence_ = 0;
};

class SenderContext : public Context {
 public:
  using Context::Context;
  // Encrypts with the next sequence number; the result is ciphertext || tag.
  [[nodiscard]] Result<Bytes> seal(ByteView aad, ByteView plaintext) { return seal_next(aad, plaintext); }
};

class ReceiverContext : public Context {
 public:
  using Context::Context;
  // Decrypts with the next sequence number; a failure leaves the sequence number unchanged.
  [[nodiscard]] Result<SecretBytes> open(ByteView aad, ByteView ciphertext) {
    return open_next(aad, ciphertext);
  }
};

struct Sender {
  Bytes enc;
  SenderContext context;
};

// Sender setup: encapsulate to the recipient's public key and run the key schedule over `info`.
[[nodiscard]] Result<Sender> setup_base_s(const Suite& suite, ByteView recipient_public_key, ByteView info);
// The same with given encapsulation randomness (suite.kem.randomness_size bytes).
[[nodiscard]] Result<Sender> setup_base_s_derand(const Suite& suite, ByteView recipient_public_key,
                                                 ByteView info, ByteView randomness);
// Receiver setup from the encapsulation and the recipient's private key.
[[nodiscard]] Result<ReceiverContext> setup_base_r(const Suite& suite, ByteView enc,
                                                   ByteView recipient_private_key, ByteView info);

struct Sealed {
  Bytes enc;
  Bytes ciphertext;
};

// Single-shot encryption with sequence number 0.
[[nodiscard]] Result<Sealed> seal_base(const Suite& suite, ByteView recipient_public_key, ByteView info,
                                       ByteView aad, ByteView plaintext);
[[nodiscard]] Result<SecretBytes> open_base(const Suite& suite, ByteView enc, ByteView recipient_private_key,
                                            ByteView info, ByteView aad, ByteView ciphertext);

// Single-shot secret export.
struct SenderExport {
  Bytes enc;
  SecretBytes secret;
};
[[nodiscard]] Result<SenderExport> send_export_base(const Suite& suite, ByteView recipient_public_key,
                                                    ByteView info, ByteView exporter_context,
                                                    std::size_t length);
[[nodiscard]] Result<SecretBytes> receive_export_base(const Suite& suite, ByteView enc,
                                                      ByteView recipient_private_key, ByteView info,
                                                      ByteView exporter_context, std::size_t length);

// Key pairs of the suite's KEM.
[[nodiscard]] inline Result<KeyPair> generate_key_pair(const Suite& suite) {
  return suite.kem.generate();
}
[[nodiscard]] inline Result<KeyPair> derive_key_pair(const Suite& suite, ByteView ikm) {
  return suite.kem.derive_key_pair(ikm);
}

}  // namespace hpke
