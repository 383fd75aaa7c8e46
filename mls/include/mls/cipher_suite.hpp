#pragma once
// A cipher suite: hash, KDF, AEAD, signature and HPKE, and the labelled operations MLS builds on
// them. Suites 0x0001 and 0x0003 exist for the published vectors; the system itself uses 0x004D.

#include <cstdint>
#include <memory>
#include <string_view>

#include "crypto/crypto.hpp"
#include "mls/codec.hpp"
#include "mls/hpke.hpp"

namespace mls {

inline constexpr std::uint16_t kSuiteX25519Aes128 = 0x0001;
inline constexpr std::uint16_t kSuiteX25519ChaCha = 0x0003;
inline constexpr std::uint16_t kSuiteXWing = 0x004D;

enum class Aead { Aes128Gcm, ChaCha20Poly1305 };

class CipherSuite {
 public:
  // Fails for a suite this library does not implement.
  [[nodiscard]] static Result<CipherSuite> create(std::uint16_t id);

  std::uint16_t id() const { return id_; }
  std::size_t hash_size() const { return 32; }
  std::size_t key_size() const { return aead_ == Aead::Aes128Gcm ? 16 : 32; }
  std::size_t nonce_size() const { return 12; }
  std::size_t tag_size() const { return 16; }

  Bytes hash(ByteView data) const;
  Bytes mac(ByteView key, ByteView data) const;
  SecretBytes extract(ByteView salt, ByteView ikm) const;
  [[nodiscard]] Result<SecretBytes> expand(ByteView prk, ByteView info, std::size_t length) const;

  Bytes seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) const;
  [[nodiscard]] Result<SecretBytes> open(ByteView key, ByteView nonce, ByteView aad,
                                         ByteView ciphertext) const;
  // seal() appending to `out`; `plaintext` must not lie in `out`.
  void seal_append(Bytes& out, ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) const;

  // Ed25519 with 32-byte seeds as private keys, or their 64-byte expanded form.
  Bytes sign(ByteView private_key, ByteView message) const;
  // The expanded form of a seed, faster for a key that signs often.
  SecretBytes expand_signature_key(ByteView private_key) const;
  bool verify(ByteView public_key, ByteView message, ByteView signature) const;
  Bytes signature_public_key(ByteView private_key) const;
  struct SignatureKeyPair {
    SecretBytes private_key;
    Bytes public_key;
  };
  SignatureKeyPair generate_signature_key() const;

  const Hpke& hpke() const { return *hpke_; }

  // The labelled operations.
  Bytes ref_hash(std::string_view label, ByteView value) const;
  [[nodiscard]] Result<SecretBytes> expand_with_label(ByteView secret, std::string_view label,
                                                      ByteView context, std::size_t length) const;
  [[nodiscard]] Result<SecretBytes> derive_secret(ByteView secret, std::string_view label) const;
  Result<SecretBytes> derive_tree_secret(ByteView secret, std::string_view label, std::uint32_t generation,
                                         std::size_t length) const;
  // `expand_with_label` and `derive_tree_secret` of one secret under several labels (a ratchet's
  // key, nonce and next secret), its KDF keyed once.
  class LabelledKdf {
   public:
    explicit LabelledKdf(ByteView secret) : kdf_(secret) {}
    [[nodiscard]] Result<SecretBytes> expand(std::string_view label, ByteView context,
                                             std::size_t length) const;
    [[nodiscard]] Result<SecretBytes> tree_secret(std::string_view label, std::uint32_t generation,
                                                  std::size_t length) const;

   private:
    crypto::HkdfSha256 kdf_;
  };
  Bytes sign_with_label(ByteView private_key, std::string_view label, ByteView content) const;
  bool verify_with_label(ByteView public_key, std::string_view label, ByteView content,
                         ByteView signature) const;
  [[nodiscard]] Result<HpkeCiphertext> encrypt_with_label(ByteView public_key, std::string_view label,
                                                          ByteView context, ByteView plaintext) const;
  [[nodiscard]] Result<SecretBytes> decrypt_with_label(ByteView private_key, std::string_view label,
                                                       ByteView context, ByteView kem_output,
                                                       ByteView ciphertext) const;

  // The same for a large content, built once: `write_label_prefix` writes the label and the
  // content's length, the caller writes the content after them, and the whole buffer is the
  // labelled content that `sign` signs and `encrypt_labelled` takes as HPKE info.
  static void write_label_prefix(Writer& w, std::string_view label, std::size_t content_size);
  static Bytes labelled_content(std::string_view label, ByteView content);
  [[nodiscard]] Result<HpkeCiphertext> encrypt_labelled(ByteView public_key, ByteView labelled_context,
                                                        ByteView plaintext) const;

 private:
  std::uint16_t id_ = 0;
  Aead aead_ = Aead::ChaCha20Poly1305;
  std::shared_ptr<const Hpke> hpke_;
};

}  // namespace mls
