/*
 * Decides whether enough known witnesses signed a tree head. witness_set turns key records into a
 * WitnessSet, dropping records that fail a check, and create files the keys under their
 * witness_id. verify looks up each cosignature by that id, rebuilds the signed text from the head
 * and the cosignature's own timestamp, and compares the number of distinct signers with the
 * quorum.
 */
#include "zolt_kt/witness.hpp"

#include <algorithm>
#include <set>

#include "crypto/crypto.hpp"
#include "zolt_kt/texts.hpp"
#include "zolt_proto/ed25519.hpp"
#include "zolt_proto/encoding.hpp"

namespace zolt_kt {

std::string witness_id(const WitnessKey& key) {
  const auto digest = crypto::sha256(key);
  // Eight digest bytes give an id of 16 hex characters.
  return zolt_proto::hex_encode(crypto::ByteView(digest).first(8));
}

std::expected<WitnessSet, std::string> WitnessSet::create(const std::vector<WitnessKey>& keys,
                                                          std::size_t quorum) {
  // An empty key list always fails here, since no quorum of 1 or more fits it.
  if (quorum == 0 || quorum > keys.size())
    return std::unexpected(std::string("quorum must be between 1 and the number of witnesses"));
  std::map<std::string, WitnessKey> map;
  for (const auto& key : keys) map.emplace(witness_id(key), key);
  return WitnessSet(std::move(map), quorum);
}

std::expected<void, KtError> WitnessSet::verify(const CosignedTreeHead& cosigned) const {
  // A set, so two valid cosignatures by one witness count once.
  std::set<std::string> counted;
  for (const auto& cosignature : cosigned.cosignatures) {
    const auto known = keys_.find(cosignature.witness);
    // Entries that do not count are skipped, not fatal: a stray one must not spoil a head that
    // reaches the quorum without it.
    if (known == keys_.end()) continue;
    const auto sig = zolt_proto::b64_decode(cosignature.sig);
    if (!sig || sig->size() != crypto::kEd25519Signature) continue;
    const auto text = cosignature_bytes(cosigned.head, cosignature.timestamp);
    // Only the head can make the text fail, and it is the same for the other cosignatures, so
    // there is no point in going on.
    if (!text) return std::unexpected(text.error());
    if (!zolt_proto::ed25519_verify_plain(known->second, *text, *sig)) continue;
    counted.insert(known->first);
  }
  if (counted.size() < quorum_) return std::unexpected(KtError::Quorum{counted.size(), quorum_});
  return {};
}

std::optional<WitnessSet> witness_set(const std::vector<zolt_proto::HomeKey>& records,
                                      std::size_t wanted_quorum) {
  std::vector<WitnessKey> keys;
  for (const auto& record : records) {
    const auto bytes = zolt_proto::b64_decode(record.ed25519);
    if (!bytes || bytes->size() != WitnessKey{}.size() || !zolt_proto::ed25519_point_valid(*bytes)) continue;
    WitnessKey key;
    std::copy(bytes->begin(), bytes->end(), key.begin());
    // The id is recomputed, so a record cannot file its key under another key's id.
    if (witness_id(key) != record.kid) continue;
    keys.push_back(key);
  }
  if (keys.empty()) return std::nullopt;
  // Zero means one, and a wish beyond the usable keys is lowered: 5 wanted with 3 keys gives 3.
  const std::size_t quorum = wanted_quorum == 0 ? 1 : std::min(wanted_quorum, keys.size());
  auto set = WitnessSet::create(keys, quorum);
  if (!set) return std::nullopt;  // unreachable: 1 <= quorum <= keys.size()
  return std::move(*set);
}

}  // namespace zolt_kt
