// Feeds arbitrary bytes to MLSMessage decoding and to a member's message processing, to the
// ratchet tree reader and to Welcome processing. Decoding must be canonical: what decodes
// re-encodes to the same bytes.
#include <cstdint>
#include <cstdlib>

#include "mls/group.hpp"

namespace {

using namespace mls;

struct Fixture {
  CipherSuite suite = *CipherSuite::create(kSuiteX25519ChaCha);
  std::optional<Group> bob;
  KeyPackageSecrets spare;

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
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& f = fixture();
  ByteView input(data, size);

  if (auto msg = deserialize<MlsMessage>(input, "MLSMessage")) {
    if (serialize(*msg) != Bytes(input.begin(), input.end())) std::abort();
    Group member = *f.bob;
    (void)member.process(*msg);
    if (const auto* welcome = std::get_if<Welcome>(&msg->body))
      (void)Group::join(*welcome, f.spare, member.config());
    if (const auto* kp = std::get_if<KeyPackage>(&msg->body))
      (void)validate_key_package(f.suite, *kp, std::nullopt);
  }
  if (auto nodes = deserialize<RatchetTreeNodes>(input, "ratchet tree")) {
    if (auto tree = RatchetTree::from_nodes(std::move(*nodes))) {
      (void)tree->verify_parent_hashes(f.suite);
      (void)validate_tree(f.suite, *tree, f.bob->context());
    }
  }
  (void)Group::deserialize(input);
  return 0;
}
