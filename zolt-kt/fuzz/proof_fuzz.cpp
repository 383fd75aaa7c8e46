// Proof verification on arbitrary sizes, indexes, proofs and root texts never crashes: the
// input is split into three numbers and four texts that feed the Merkle and key-transparency
// checks both raw and as base64.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/crypto.hpp"
#include "merkle/merkle.hpp"
#include "zolt_kt/proofs.hpp"
#include "zolt_kt/records.hpp"
#include "zolt_kt/texts.hpp"
#include "zolt_kt/verifier.hpp"
#include "zolt_proto/encoding.hpp"

namespace {

struct Reader {
  crypto::ByteView rest;

  std::uint64_t number() {
    std::uint64_t value = 0;
    for (int i = 0; i < 8 && !rest.empty(); ++i) {
      value = value << 8 | rest.front();
      rest = rest.subspan(1);
    }
    return value;
  }
  // A length byte, then that many bytes.
  std::string text() {
    if (rest.empty()) return {};
    const std::size_t n = std::min<std::size_t>(rest.front(), rest.size() - 1);
    std::string out(rest.begin() + 1, rest.begin() + 1 + static_cast<std::ptrdiff_t>(n));
    rest = rest.subspan(1 + n);
    return out;
  }
};

std::string as_b64(const std::string& raw) {
  return zolt_proto::b64_encode(crypto::view(raw));
}

// A trusted head of 3 leaves and one real witness key, so cosignatures naming its id reach the
// signature check.
zolt_kt::Verifier verifier() {
  const zolt_kt::WitnessKey key = crypto::ed25519_from_seed(crypto::Bytes(32, 1)).public_key;
  return zolt_kt::Verifier(zolt_kt::TreeHead{3, as_b64(std::string(32, 'r'))},
                           zolt_kt::WitnessSet::create({key}, 1).value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in{{data, size}};
  // Small sizes reach the proof arithmetic more often than random 64-bit ones.
  const std::uint64_t size1 = in.number() % 70000, size2 = in.number(), index = in.number();
  const std::string root1 = in.text(), root2 = in.text(), proof = in.text();
  const std::string leaf_body(reinterpret_cast<const char*>(in.rest.data()), in.rest.size());

  if (auto hashes = merkle::split_hashes(crypto::view(proof))) {
    const merkle::Hash leaf = merkle::leaf_hash(crypto::view(leaf_body));
    (void)merkle::verify_inclusion(index, size2, leaf, *hashes, crypto::view(root2));
    (void)merkle::verify_consistency(size1, size2, *hashes, crypto::view(root1), crypto::view(root2));
  }

  const zolt_proto::SignedAttestation leaf{leaf_body, "kid", "sig"};
  for (const bool encode : {false, true}) {
    const zolt_kt::TreeHead old_head{size1, encode ? as_b64(root1) : root1};
    const zolt_kt::TreeHead new_head{size2 % 2 == 0 ? size2 : size2 % 70000, encode ? as_b64(root2) : root2};
    const std::string proof_text = encode ? as_b64(proof) : proof;
    (void)zolt_kt::verify_inclusion(new_head, leaf, {index % (new_head.size + 1), proof_text});
    (void)zolt_kt::verify_consistency(old_head, new_head, {old_head.size, new_head.size, proof_text});
    (void)zolt_kt::cosignature_bytes(new_head, index);
  }
  // The rest as a served cosigned head and its consistency bundle.
  if (auto cosigned = zolt_kt::CosignedTreeHead::from_str(leaf_body)) {
    auto v = verifier();
    (void)v.update(*cosigned, zolt_kt::ConsistencyBundle{3, cosigned->head.size, proof});
  }
  return 0;
}
