#pragma once
// The short texts that bind backup, rejoin and sealed-capability operations to their parameters:
// a label, then fields each written as a big-endian 32-bit length and the bytes. Inputs are taken
// as given; the callers sign or hash the result.

#include <array>
#include <cstdint>
#include <string_view>

#include "crypto/bytes.hpp"

namespace zolt_proto {

struct SignedAttestation;

// Signed by the current recovery key over an upload; the file is hashed here.
crypto::Bytes backup_put_message(std::string_view user_id, crypto::ByteView backup_file);
// Signed by the current recovery key; binds the deletion to the DELETE request's nonce.
crypto::Bytes backup_delete_message(std::string_view user_id, std::string_view request_nonce);
// Signed by the previous recovery key when an upload replaces it.
crypto::Bytes backup_rotate_message(std::string_view user_id, std::string_view new_recovery_key_b64);

// Signed by a restored device for each conversation it asks to rejoin. The attestation's body
// and sig are used exactly as stored.
crypto::Bytes rejoin_message(std::string_view conversation_id, const SignedAttestation& attestation);

// SHA-256 of the label, a NUL and the capability: what the server learns of a capability.
std::array<std::uint8_t, 32> sealed_cap_hash(crypto::ByteView capability);

}  // namespace zolt_proto
