#pragma once
// A small log and witnesses for the key-transparency tests: leaves are real leaf hashes of
// signed attestations, heads carry base64 roots, and witnesses sign cosignature texts.

#include <string>
#include <vector>

#include "crypto/crypto.hpp"
#include "merkle/tree.hpp"
#include "zolt_kt/records.hpp"
#include "zolt_kt/texts.hpp"
#include "zolt_kt/witness.hpp"
#include "zolt_proto/encoding.hpp"

namespace kt_test {

struct Witness {
  crypto::Ed25519KeyPair pair;
  zolt_kt::WitnessKey key() const { return pair.public_key; }
  std::string id() const { return zolt_kt::witness_id(pair.public_key); }

  zolt_kt::Cosignature cosign(const zolt_kt::TreeHead& head, std::uint64_t timestamp) const {
    auto text = zolt_kt::cosignature_bytes(head, timestamp);
    const auto sig = crypto::ed25519_sign(pair.seed, text.value());
    return {id(), timestamp, zolt_proto::b64_encode(sig)};
  }
};

inline Witness witness(std::uint8_t n) {
  return {crypto::ed25519_from_seed(crypto::Bytes(32, n))};
}

inline zolt_proto::SignedAttestation leaf_attestation(std::size_t i) {
  return {"{\"n\":" + std::to_string(i) + "}", "k1", "sig" + std::to_string(i)};
}

// The log of the first `size` leaves of a fixed sequence.
struct Log {
  std::vector<merkle::Hash> hashes;

  explicit Log(std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) hashes.push_back(zolt_kt::leaf_hash(leaf_attestation(i)));
  }
  zolt_kt::TreeHead head(std::size_t size) const {
    return {size, zolt_proto::b64_encode(merkle::root(std::span(hashes).first(size)))};
  }
  zolt_kt::InclusionBundle inclusion(std::size_t size, std::size_t index) const {
    return {index, encode(merkle::inclusion_proof(std::span(hashes).first(size), index))};
  }
  zolt_kt::ConsistencyBundle consistency(std::size_t old_size, std::size_t new_size) const {
    return {old_size, new_size,
            encode(merkle::consistency_proof(std::span(hashes).first(new_size), old_size))};
  }
  static std::string encode(const std::vector<merkle::Hash>& proof) {
    crypto::Bytes flat;
    for (const auto& h : proof) flat.insert(flat.end(), h.begin(), h.end());
    return zolt_proto::b64_encode(flat);
  }
};

}  // namespace kt_test
