// Key schedule, contexts and single-shot calls of RFC 9180 base mode.
#include "hpke/hpke.hpp"

#include <limits>

#include "crypto/crypto.hpp"
#include "labeled.hpp"

namespace hpke {

namespace {

constexpr std::uint8_t kModeBase = 0x00;
// Length of the exporter secret, and the unit of the export limit in export_secret.
constexpr std::size_t kHashSize = 32;

Bytes suite_id(const Suite& suite) {
  return detail::hpke_suite_id(suite.kem.id, static_cast<std::uint16_t>(suite.kdf),
                               static_cast<std::uint16_t>(suite.aead));
}

// An Aead can hold any 16-bit number after a cast, so membership has to be tested by value.
bool known_aead(Aead aead) {
  return aead == Aead::Aes128Gcm || aead == Aead::ChaCha20Poly1305 || aead == Aead::ExportOnly;
}

// KeySchedule<ROLE>(mode_base, shared_secret, info, "", "")
Result<detail::Schedule> key_schedule(const Suite& suite, ByteView shared_secret, ByteView info) {
  // Suite is a plain struct that callers can fill in themselves, so the ids are checked here even
  // if suite_for_ids was never used.
  if (suite.kdf != Kdf::HkdfSha256 || !known_aead(suite.aead))
    return std::unexpected(Error::UnsupportedSuite);
  const Bytes id = suite_id(suite);
  // Base mode has no pre-shared key, yet the hash of the empty id still takes its place in the
  // context.
  auto psk_id_hash = detail::labeled_extract(id, {}, "psk_id_hash", {});
  auto info_hash = detail::labeled_extract(id, {}, "info_hash", info);
  // The context is the mode byte and two 32-byte hashes, 1 + 32 + 32 = 65 bytes. Sender and
  // receiver must build it identically or their keys differ.
  Bytes context{kModeBase};
  context.insert(context.end(), psk_id_hash.begin(), psk_id_hash.end());
  context.insert(context.end(), info_hash.begin(), info_hash.end());
  // The shared secret goes in as the salt; the keying material is the empty pre-shared key.
  auto secret = detail::labeled_extract(id, shared_secret, "secret", {});

  detail::Schedule s{suite, {}, {}, {}};
  // An export-only suite leaves key and base_nonce empty; Context::nonce refuses such a suite
  // before either is used.
  if (suite.aead != Aead::ExportOnly) {
    // Key, nonce and exporter secret come from the same secret and context; the labels are what
    // keep them distinct.
    auto key = detail::labeled_expand(id, secret, "key", context, aead_key_size(suite.aead));
    auto nonce = detail::labeled_expand(id, secret, "base_nonce", context, aead_nonce_size(suite.aead));
    if (!key || !nonce) return std::unexpected(Error::UnsupportedSuite);
    s.key = std::move(*key);
    s.base_nonce = std::move(*nonce);
  }
  auto exporter = detail::labeled_expand(id, secret, "exp", context, kHashSize);
  if (!exporter) return std::unexpected(exporter.error());
  s.exporter_secret = std::move(*exporter);
  return s;
}

}  // namespace

Result<Kem> kem_for_id(std::uint16_t id) {
  if (id == kem_id::kX25519) return dhkem_x25519();
  if (id == kem_id::kXWing) return xwing();
  return std::unexpected(Error::UnsupportedSuite);
}

Result<Suite> suite_for_ids(std::uint16_t kem, std::uint16_t kdf, std::uint16_t aead) {
  auto k = kem_for_id(kem);
  if (!k) return std::unexpected(k.error());
  // The raw ids are compared before a Suite exists: an AEAD id of 0x0002, for example, matches no
  // enumerator and gives UnsupportedSuite.
  if (kdf != static_cast<std::uint16_t>(Kdf::HkdfSha256) || !known_aead(static_cast<Aead>(aead)))
    return std::unexpected(Error::UnsupportedSuite);
  return Suite{*k, static_cast<Kdf>(kdf), static_cast<Aead>(aead)};
}

std::size_t aead_key_size(Aead aead) noexcept {
  switch (aead) {
    case Aead::Aes128Gcm:
      return 16;
    case Aead::ChaCha20Poly1305:
      return 32;
    case Aead::ExportOnly:
      return 0;
  }
  return 0;
}

std::size_t aead_nonce_size(Aead aead) noexcept {
  return aead == Aead::ExportOnly ? 0 : 12;
}

// Leaves the sequence number alone, so exports may be mixed with seal or open in any order, and
// repeating a call gives the same secret.
Result<SecretBytes> Context::export_secret(ByteView exporter_context, std::size_t length) const {
  // The limit is 255 * 32 = 8160 bytes, since HKDF numbers its output blocks with a single byte.
  if (length > 255 * kHashSize) return std::unexpected(Error::ExportTooLong);
  return detail::labeled_expand(suite_id(s_.suite), s_.exporter_secret, "sec", exporter_context, length);
}

Result<SecretBytes> Context::nonce() const {
  if (s_.suite.aead == Aead::ExportOnly) return std::unexpected(Error::UnsupportedSuite);
  // The largest value serves as a stop mark and is never used for a message. The increment after a
  // message therefore cannot wrap to 0 and repeat a nonce.
  if (sequence_ == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(Error::MessageLimit);
  SecretBytes nonce = s_.base_nonce;
  // XORs the sequence number, big-endian, into the last 8 of the 12 nonce bytes; bytes 0 to 3 stay
  // as they are. For sequence 258 (0x0102), byte 11 is XORed with 0x02 and byte 10 with 0x01.
  for (std::size_t i = 0; i < 8; ++i)
    nonce[nonce.size() - 1 - i] ^= static_cast<std::uint8_t>(sequence_ >> (8 * i));
  return nonce;
}

Result<Bytes> Context::seal_next(ByteView aad, ByteView plaintext) {
  auto nonce = this->nonce();
  if (!nonce) return std::unexpected(nonce.error());
  // Two branches are enough because nonce() has already turned away the export-only suite.
  Bytes ct = s_.suite.aead == Aead::Aes128Gcm ? crypto::aes128gcm_seal(s_.key, *nonce, aad, plaintext)
                                              : crypto::chacha20poly1305_seal(s_.key, *nonce, aad, plaintext);
  // Must advance after every sealed message, as the next one under this key needs a different
  // nonce.
  ++sequence_;
  return ct;
}

Result<SecretBytes> Context::open_next(ByteView aad, ByteView ciphertext) {
  auto nonce = this->nonce();
  if (!nonce) return std::unexpected(nonce.error());
  // Input too short to hold a tag reports the same error as a failed authentication.
  if (ciphertext.size() < kAeadTagSize) return std::unexpected(Error::OpenFailed);
  auto pt = s_.suite.aead == Aead::Aes128Gcm ? crypto::aes128gcm_open(s_.key, *nonce, aad, ciphertext)
                                             : crypto::chacha20poly1305_open(s_.key, *nonce, aad, ciphertext);
  if (!pt) return std::unexpected(Error::OpenFailed);
  // Only a successful open counts, so a rejected message does not put the receiver out of step.
  // Messages must be opened in the order they were sealed.
  ++sequence_;
  return std::move(*pt);
}

Result<Sender> setup_base_s_derand(const Suite& suite, ByteView pk_r, ByteView info, ByteView randomness) {
  // Checked here for every KEM, before its encap_derand is called.
  if (randomness.size() != suite.kem.randomness_size) return std::unexpected(Error::InvalidLength);
  auto encapsulated = suite.kem.encap_derand(pk_r, randomness);
  if (!encapsulated) return std::unexpected(encapsulated.error());
  auto schedule = key_schedule(suite, encapsulated->shared_secret, info);
  if (!schedule) return std::unexpected(schedule.error());
  return Sender{std::move(encapsulated->enc), SenderContext(std::move(*schedule))};
}

Result<Sender> setup_base_s(const Suite& suite, ByteView pk_r, ByteView info) {
  SecretBytes randomness(suite.kem.randomness_size);
  crypto::random_fill(randomness);
  return setup_base_s_derand(suite, pk_r, info, randomness);
}

// A differing info is not noticed here: it only yields other keys, and the mismatch shows up as
// OpenFailed when a message is opened.
Result<ReceiverContext> setup_base_r(const Suite& suite, ByteView enc, ByteView sk_r, ByteView info) {
  auto shared_secret = suite.kem.decap(enc, sk_r);
  if (!shared_secret) return std::unexpected(shared_secret.error());
  auto schedule = key_schedule(suite, *shared_secret, info);
  if (!schedule) return std::unexpected(schedule.error());
  return ReceiverContext(std::move(*schedule));
}

// Each call encapsulates afresh and so gets a new key, which is why always sealing at sequence
// number 0 does not repeat a key and nonce pair.
Result<Sealed> seal_base(const Suite& suite, ByteView pk_r, ByteView info, ByteView aad, ByteView plaintext) {
  auto sender = setup_base_s(suite, pk_r, info);
  if (!sender) return std::unexpected(sender.error());
  auto ct = sender->context.seal(aad, plaintext);
  if (!ct) return std::unexpected(ct.error());
  return Sealed{std::move(sender->enc), std::move(*ct)};
}

Result<SecretBytes> open_base(const Suite& suite, ByteView enc, ByteView sk_r, ByteView info, ByteView aad,
                              ByteView ciphertext) {
  auto receiver = setup_base_r(suite, enc, sk_r, info);
  if (!receiver) return std::unexpected(receiver.error());
  return receiver->open(aad, ciphertext);
}

// Seals nothing, so it also works with the export-only suite, for which seal_base returns
// UnsupportedSuite.
Result<SenderExport> send_export_base(const Suite& suite, ByteView pk_r, ByteView info,
                                      ByteView exporter_context, std::size_t length) {
  auto sender = setup_base_s(suite, pk_r, info);
  if (!sender) return std::unexpected(sender.error());
  auto secret = sender->context.export_secret(exporter_context, length);
  if (!secret) return std::unexpected(secret.error());
  return SenderExport{std::move(sender->enc), std::move(*secret)};
}

Result<SecretBytes> receive_export_base(const Suite& suite, ByteView enc, ByteView sk_r, ByteView info,
                                        ByteView exporter_context, std::size_t length) {
  auto receiver = setup_base_r(suite, enc, sk_r, info);
  if (!receiver) return std::unexpected(receiver.error());
  return receiver->export_secret(exporter_context, length);
}

}  // namespace hpke
