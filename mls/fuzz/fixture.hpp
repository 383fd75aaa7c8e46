// What the MLS fuzz target and its seed writer share: a two-member group of suite 1 (alice adds
// bob), bob's group with its records in a store of its own, and a spare key package.
#pragma once

#include <cstdlib>
#include <optional>

#include "mls/group.hpp"

namespace mls::fuzz {

struct Fixture {
  CipherSuite suite = *CipherSuite::create(kSuiteX25519ChaCha);
  std::optional<Group> bob;
  KeyPackageSecrets spare;
  // Bob's group as the library stores it: a group record, its epoch's secrets, nodes and stamp.
  MemoryKeyStore stored;

  static LeafParams params(const CipherSuite& s, const char* name) {
    LeafParams p;
    p.credential.identity = crypto::to_bytes(name);
    p.capabilities = {{kMls10}, {s.id()}, {}, {}, {kCredentialBasic}};
    p.lifetime = {0, UINT64_MAX};
    return p;
  }
  static SignatureKey signer(const CipherSuite& s) {
    auto kp = s.generate_signature_key();
    return {std::move(kp.private_key), std::move(kp.public_key)};
  }

  Fixture() {
    GroupConfig config;
    config.require_encrypted_handshake = false;
    auto alice =
        Group::create(suite, crypto::to_bytes("fuzz"), params(suite, "alice"), signer(suite), config);
    auto bob_kp = create_key_package(suite, params(suite, "bob"), signer(suite));
    auto spare_kp = create_key_package(suite, params(suite, "carol"), signer(suite));
    if (!alice || !bob_kp || !spare_kp) std::abort();
    spare = std::move(*spare_kp);
    auto out = alice->commit({bob_kp->key_package}, {});
    if (!out) std::abort();
    auto joined = Group::join(std::get<Welcome>(out->welcome->body), *bob_kp, config);
    if (!joined) std::abort();
    bob = std::move(*joined);
    Group kept = *bob;
    if (!kept.bind(stored)) std::abort();
  }

  // Bob's stored group record.
  Bytes group_record() const {
    auto record = stored.get(group_record_key(bob->group_id()));
    if (!record || !*record) std::abort();
    return Bytes((*record)->begin(), (*record)->end());
  }
};

}  // namespace mls::fuzz
