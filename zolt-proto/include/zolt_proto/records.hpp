#pragma once
// A home's signed statement of one device's identity and keys, and the home's signing keys, with
// their JSON forms. Written compactly in declaration order; read by the strict record rules (keys
// in any order, unknown keys skipped, a field twice refused, the array form accepted).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bytes.hpp"
#include "jsonrec/jsonrec.hpp"
#include "zolt_proto/error.hpp"

namespace zolt_proto {

// An attestation as issued, carried and stored. `body` is the attestation's JSON text exactly as
// the home wrote it: the signature covers its bytes, so it is never re-encoded.
struct SignedAttestation {
  std::string body;
  std::string kid;
  std::string sig;

  static constexpr auto json_table();
  JSONREC_RECORD(SignedAttestation)
  // The canonical text; the key-transparency log hashes exactly these bytes as a leaf.
  std::string to_json() const { return jsonrec::to_string(*this); }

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
  std::optional<std::string> drop_key;  // absent or null: the device has none
  std::uint64_t issued = 0;
  std::uint64_t expires = 0;

  static constexpr auto json_table();
  JSONREC_RECORD(Attestation)
  // Reads the text of a `body`.
  [[nodiscard]] static jsonrec::Result<Attestation> from_json(std::string_view body) {
    return from_str(body);
  }

  // "user@home". Named apart from the numeric `user_id` field it would otherwise clash with.
  std::string user_id_text() const;
  // "user@home/device"; a valid identity once the attestation is verified.
  std::string device_id() const;
  // The MLS key decoded from base64 (its length is not checked here).
  [[nodiscard]] std::expected<crypto::Bytes, ProtoError> decode_key() const;

  bool operator==(const Attestation&) const = default;
};

// One attestation-signing key of a home.
struct HomeKey {
  std::string kid;
  std::string ed25519;  // base64 of the 32-byte public key

  static constexpr auto json_table();
  JSONREC_RECORD(HomeKey)
  std::string to_json() const { return jsonrec::to_string(*this); }

  bool operator==(const HomeKey&) const = default;
};

// The attestation-signing keys one home publishes ("/.well-known/zolt-home.json").
struct HomeKeys {
  std::string home;
  std::vector<HomeKey> keys;  // in the order received; a kid may repeat, the first one counts

  static constexpr auto json_table();
  JSONREC_RECORD(HomeKeys)
  std::string to_json() const { return jsonrec::to_string(*this); }

  bool operator==(const HomeKeys&) const = default;
};

}  // namespace zolt_proto
