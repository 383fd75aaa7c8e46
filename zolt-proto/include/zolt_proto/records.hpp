#pragma once
// A home's signed statement of one device's identity and keys, and the home's signing keys.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zolt_proto {

// An attestation as issued, carried and stored. `body` is the attestation's JSON text exactly as
// the home wrote it: the signature covers its bytes, so it is never re-encoded.
struct SignedAttestation {
  std::string body;
  std::string kid;
  std::string sig;

  bool operator==(const SignedAttestation&) const = default;
};

// The content of a body. Only homes write these; reading checks types and ranges, the verifier
// checks meaning.
struct Attestation {
  std::uint8_t v = 0;
  std::string home;
  std::string user;
  std::int64_t user_id = 0;  // the home's numeric account id
  std::string device;
  std::string auth_key;
  std::string mls_key;
  std::optional<std::string> drop_key;
  std::uint64_t issued = 0;
  std::uint64_t expires = 0;
};

// One attestation-signing key of a home.
struct HomeKey {
  std::string kid;
  std::string ed25519;

  bool operator==(const HomeKey&) const = default;
};

// The attestation-signing keys one home publishes.
struct HomeKeys {
  std::string home;
  std::vector<HomeKey> keys;

  bool operator==(const HomeKeys&) const = default;
};

}  // namespace zolt_proto
