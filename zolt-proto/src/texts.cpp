/*
 * Builds the byte strings that backup and rejoin requests are made over, plus one hash. Each text
 * starts with a label naming its purpose, so bytes made for one purpose differ from those for
 * another. The three backup functions share one layout and differ in the word inside the label and
 * in the second field.
 */
#include "zolt_proto/texts.hpp"

#include "crypto/crypto.hpp"
#include "zolt_proto/labels.hpp"
#include "zolt_proto/records.hpp"

namespace zolt_proto {
namespace {

class TextBuilder {
 public:
  explicit TextBuilder(std::string_view label) { raw(crypto::view(label)); }
  TextBuilder& raw(crypto::ByteView bytes) {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  // Writes a four-byte big-endian length before the bytes, so "abc" becomes 00 00 00 03 61 62 63.
  // The lengths keep neighbouring fields apart: "ab" then "c" gives other bytes than "a" then
  // "bc".
  TextBuilder& field(crypto::ByteView bytes) {
    const auto n = static_cast<std::uint32_t>(bytes.size());
    for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(n >> shift));
    return raw(bytes);
  }
  TextBuilder& field(std::string_view text) { return field(crypto::view(text)); }
  crypto::Bytes take() { return std::move(out_); }

 private:
  crypto::Bytes out_;
};

crypto::Bytes backup_message(std::string_view word, std::string_view user_id, crypto::ByteView second) {
  std::string label;
  label.append(labels::kBackupPrefix).append(word).append(labels::kBackupSuffix);
  return TextBuilder(label).field(user_id).field(second).take();
}

}  // namespace

crypto::Bytes backup_put_message(std::string_view user_id, crypto::ByteView backup_file) {
  return backup_message(labels::kBackupPutWord, user_id, crypto::sha256(backup_file));
}

crypto::Bytes backup_delete_message(std::string_view user_id, std::string_view request_nonce) {
  return backup_message(labels::kBackupDeleteWord, user_id, crypto::view(request_nonce));
}

crypto::Bytes backup_rotate_message(std::string_view user_id, std::string_view new_recovery_key_b64) {
  return backup_message(labels::kBackupRotateWord, user_id, crypto::view(new_recovery_key_b64));
}

crypto::Bytes rejoin_message(std::string_view conversation_id, const SignedAttestation& attestation) {
  return TextBuilder(labels::kRejoin)
      .field(conversation_id)
      .field(attestation.body)
      .field(attestation.sig)
      .take();
}

std::array<std::uint8_t, 32> sealed_cap_hash(crypto::ByteView capability) {
  const std::uint8_t nul = 0;
  // The capability needs no length because it comes last, after a single zero byte that ends the
  // label.
  return crypto::sha256(TextBuilder(labels::kSealedCap).raw({&nul, 1}).raw(capability).take());
}

}  // namespace zolt_proto
