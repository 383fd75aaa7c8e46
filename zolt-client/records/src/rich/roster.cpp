/*
 * Hashes a prefix and a list of member identities with SHA-256 and returns the digest as Base64.
 */
#include "zolt_client/records/rich/roster.hpp"

#include <algorithm>

#include "crypto/crypto.hpp"
#include "zolt_proto/encoding.hpp"

namespace zolt_client::inline records {

std::string roster_digest(std::vector<std::string> member_identities, std::string_view prefix) {
  // Sorting makes the digest independent of member order; the list is the function's own copy. {b,
  // a} with prefix "5|0|" hashes "5|0|a,b".
  std::sort(member_identities.begin(), member_identities.end());
  std::string text(prefix);
  for (std::size_t i = 0; i < member_identities.size(); ++i) {
    if (i) text.push_back(',');
    text.append(member_identities[i]);
  }
  const auto digest =
      crypto::sha256(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return zolt_proto::b64_encode(crypto::ByteView(digest.data(), digest.size()));
}

}  // namespace zolt_client::inline records
