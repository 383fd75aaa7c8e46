/*
 * Joins the labels and ids that tie an HKDF-SHA256 call to one suite and one purpose, then runs
 * extract or expand on the result. One of the two id builders gives the suite id, which goes into
 * labeled_extract and labeled_expand alike, so different suites get unrelated output from the same
 * secret. No state is kept between calls.
 */
#include "labeled.hpp"

#include "crypto/crypto.hpp"

namespace hpke::detail {

namespace {
constexpr std::string_view kVersion = "HPKE-v1";

template <class Buffer>
void append(Buffer& out, ByteView bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}
}  // namespace

Bytes kem_suite_id(std::uint16_t kem_id) {
  Bytes id = crypto::to_bytes("KEM");
  put_u16(id, kem_id);
  return id;
}

Bytes hpke_suite_id(std::uint16_t kem_id, std::uint16_t kdf_id, std::uint16_t aead_id) {
  Bytes id = crypto::to_bytes("HPKE");
  put_u16(id, kem_id);
  put_u16(id, kdf_id);
  put_u16(id, aead_id);
  return id;
}

SecretBytes labeled_extract(ByteView suite_id, ByteView salt, std::string_view label, ByteView ikm) {
  SecretBytes labeled_ikm;
  // Reserves the exact total, so the appends below do not reallocate halfway through copying
  // secret input.
  labeled_ikm.reserve(kVersion.size() + suite_id.size() + label.size() + ikm.size());
  append(labeled_ikm, crypto::view(kVersion));
  append(labeled_ikm, suite_id);
  append(labeled_ikm, crypto::view(label));
  append(labeled_ikm, ikm);
  // An empty salt is HashLen zero bytes (RFC 5869); spell it out so no null pointer reaches HMAC.
  static constexpr std::uint8_t kZeroSalt[32] = {};
  return crypto::hkdf_extract(salt.empty() ? ByteView(kZeroSalt) : salt, labeled_ikm);
}

Result<SecretBytes> labeled_expand(ByteView suite_id, ByteView prk, std::string_view label, ByteView info,
                                   std::size_t length) {
  // The length is encoded in two bytes, so 65536 would wrap to 0 there. The lower HKDF limit is
  // left to hkdf_expand.
  if (length > 0xFFFF) return std::unexpected(Error::ExportTooLong);
  SecretBytes labeled_info;
  // High byte first: a length of 48 gives 0x00, 0x30.
  labeled_info.push_back(static_cast<std::uint8_t>(length >> 8));
  labeled_info.push_back(static_cast<std::uint8_t>(length));
  append(labeled_info, crypto::view(kVersion));
  append(labeled_info, suite_id);
  append(labeled_info, crypto::view(label));
  append(labeled_info, info);
  auto out = crypto::hkdf_expand(prk, labeled_info, length);
  if (!out) return std::unexpected(Error::ExportTooLong);
  return std::move(*out);
}

}  // namespace hpke::detail
