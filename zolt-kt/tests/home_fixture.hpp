/*
 * Keys grow from one-byte seeds and Ed25519 signatures are deterministic, so each run sees the
 * same data. A test fills in a Body, turns it into text with json(), has a Home sign that text,
 * and passes the Home's key() or keys() to the code that checks it.
 */
#pragma once
// Homes that sign attestations for the leaf and account-scan tests.

#include <cstdint>
#include <string>

#include "crypto/crypto.hpp"
#include "zolt_proto/attestation.hpp"
#include "zolt_proto/encoding.hpp"
#include "zolt_proto/records.hpp"

namespace kt_test {

struct Home {
  std::string name;
  crypto::Ed25519KeyPair pair;
  std::string kid;

  zolt_proto::HomeKey key() const { return {kid, zolt_proto::b64_encode(pair.public_key)}; }
  zolt_proto::HomeKeys keys() const { return {name, {key()}}; }

  // Signs the string as it stands without parsing it, so tests can also get valid signatures over
  // broken bodies.
  zolt_proto::SignedAttestation sign(const std::string& body) const {
    const auto sig = crypto::ed25519_sign(pair.seed, zolt_proto::attestation_signing_text(body));
    return {body, kid, zolt_proto::b64_encode(sig)};
  }
};

inline Home home(const std::string& name, std::uint8_t seed) {
  // The kid is a readable label made from the name, such as "kid-a.example", not a value computed
  // from the key.
  return {name, crypto::ed25519_from_seed(crypto::Bytes(32, seed)), "kid-" + name};
}

// A device's public key as base64: a real Ed25519 point.
inline std::string auth_key(std::uint8_t seed) {
  return zolt_proto::b64_encode(crypto::ed25519_from_seed(crypto::Bytes(32, seed)).public_key);
}

struct Body {
  std::string home = "a.example";
  std::string user = "alice";
  std::string device = "phone";
  std::string auth = auth_key(50);
  std::uint64_t issued = 1000;
  std::uint64_t expires = 2000;
  int v = 1;

  // Values are pasted in without escaping, so a quote or backslash in a field would break the
  // JSON.
  std::string json() const {
    return "{\"v\":" + std::to_string(v) + ",\"home\":\"" + home + "\",\"user\":\"" + user +
           "\",\"user_id\":7,\"device\":\"" + device + "\",\"auth_key\":\"" + auth + "\",\"mls_key\":\"" +
           zolt_proto::b64_encode(crypto::Bytes(32, 9)) + "\",\"issued\":" + std::to_string(issued) +
           ",\"expires\":" + std::to_string(expires) + "}";
  }
};

}  // namespace kt_test
