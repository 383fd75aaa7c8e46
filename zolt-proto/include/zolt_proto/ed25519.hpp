#pragma once
// Ed25519 in the plain form of RFC 8032 that attestations, tree heads and cosignatures are checked
// with. It differs from the stricter libsodium check in crypto/: keys of small order are accepted.

#include "crypto/bytes.hpp"

namespace zolt_proto {

// True when the 32 bytes decode to a curve point (RFC 8032 section 5.1.3: canonical y, x exists,
// no "negative zero" x).
bool ed25519_point_valid(crypto::ByteView key);

// Cofactorless verification: the point decodes, S is below the group order and [S]B - [k]A encodes
// to the signature's R bytes.
bool ed25519_verify_plain(crypto::ByteView public_key, crypto::ByteView message, crypto::ByteView signature);

}  // namespace zolt_proto
