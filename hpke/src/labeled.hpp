#pragma once
// RFC 9180 labelled HKDF-SHA256 (section 4) and big-endian encoding, shared by the KEMs and the schedule.

#include <cstdint>
#include <string_view>

#include "crypto/bytes.hpp"
#include "hpke/error.hpp"

namespace hpke::detail {

using crypto::Bytes;
using crypto::ByteView;
using crypto::SecretBytes;

// "KEM" || I2OSP(kem_id, 2)
Bytes kem_suite_id(std::uint16_t kem_id);
// "HPKE" || I2OSP(kem_id, 2) || I2OSP(kdf_id, 2) || I2OSP(aead_id, 2)
Bytes hpke_suite_id(std::uint16_t kem_id, std::uint16_t kdf_id, std::uint16_t aead_id);

SecretBytes labeled_extract(ByteView suite_id, ByteView salt, std::string_view label, ByteView ikm);
[[nodiscard]] Result<SecretBytes> labeled_expand(ByteView suite_id, ByteView prk, std::string_view label,
                                                 ByteView info, std::size_t length);

inline void put_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace hpke::detail
