/*
 * Checks the signed statements in which a home vouches for a user's device and its keys.
 * verify_attestation works in a fixed order: it finds the home key named by the kid, checks the
 * signature over the stored body text, and only then parses that text and judges its version,
 * home, identity, time window and keys. parse_attestation reads the home alone and checks no
 * signature. The first failure ends the work and comes back as a ProtoError.
 */
#include "zolt_proto/attestation.hpp"

#include "zolt_proto/ed25519.hpp"
#include "zolt_proto/encoding.hpp"
#include "zolt_proto/identity.hpp"
#include "zolt_proto/labels.hpp"

namespace zolt_proto {
namespace {

ProtoError bad(const char* what) {
  return ProtoError::BadEncoding{what};
}

// The home key that signed: the first with the attestation's kid, decoded to a valid point.
std::expected<crypto::Bytes, ProtoError> home_key_for(const HomeKeys& home_keys, const std::string& kid) {
  // The first match decides: if two entries share a kid and the first is malformed, the result is
  // an error and the second is not tried.
  const HomeKey* found = nullptr;
  for (const auto& key : home_keys.keys) {
    if (key.kid == kid) {
      found = &key;
      break;
    }
  }
  if (found == nullptr) return std::unexpected(ProtoError::UnknownHomeKey{kid});
  auto key = b64_decode(found->ed25519);
  if (!key) return std::unexpected(key.error());
  if (key->size() != 32) return std::unexpected(bad(encoding_error::kKeyLength));
  if (!ed25519_point_valid(*key)) return std::unexpected(bad(encoding_error::kHomeKey));
  return key;
}

// The attested keys must decode to the sizes their uses need, the signing keys to valid points.
std::expected<void, ProtoError> check_keys(const Attestation& att) {
  const auto auth = b64_decode(att.auth_key);
  if (!auth) return std::unexpected(auth.error());
  if (auth->size() != 32) return std::unexpected(bad(encoding_error::kKeyLength));
  if (!ed25519_point_valid(*auth)) return std::unexpected(bad(encoding_error::kAuthKey));
  const auto mls = b64_decode(att.mls_key);
  if (!mls) return std::unexpected(mls.error());
  if (mls->size() != 32) return std::unexpected(bad(encoding_error::kMlsKey));
  // An absent drop key is accepted, but one that is present must decode to exactly kDropKeyBytes.
  if (att.drop_key) {
    const auto drop = b64_decode(*att.drop_key);
    if (!drop) return std::unexpected(drop.error());
    if (drop->size() != kDropKeyBytes) return std::unexpected(bad(encoding_error::kDropKey));
  }
  return {};
}

}  // namespace

std::string Attestation::user_id_text() const {
  return user + "@" + home;
}

std::string Attestation::device_id() const {
  return user + "@" + home + "/" + device;
}

// Makes no size check of its own; check_keys is what holds a verified attestation's mls_key to 32
// bytes.
std::expected<crypto::Bytes, ProtoError> Attestation::decode_key() const {
  return b64_decode(mls_key);
}

crypto::Bytes attestation_signing_text(std::string_view body) {
  crypto::Bytes text(labels::kAttestation.begin(), labels::kAttestation.end());
  // The NUL marks where the label ends. The body follows byte for byte, because JSON written out
  // again could differ in spacing or field order and would no longer match the signature.
  text.push_back(0);
  text.insert(text.end(), body.begin(), body.end());
  return text;
}

// The home returned is only a claim until verify_attestation has passed with that home's keys.
std::expected<std::string, ProtoError> parse_attestation(const SignedAttestation& signed_attestation) {
  auto att = Attestation::from_json(signed_attestation.body);
  if (!att) return std::unexpected(bad(encoding_error::kAttestationJson));
  if (!check_home(att->home)) return std::unexpected(ProtoError::InvalidIdentity{att->home});
  return std::move(att->home);
}

std::expected<Attestation, ProtoError> verify_attestation(const SignedAttestation& signed_attestation,
                                                          const HomeKeys& home_keys, std::uint64_t now) {
  const auto key = home_key_for(home_keys, signed_attestation.kid);
  if (!key) return std::unexpected(key.error());
  const auto sig = b64_decode(signed_attestation.sig);
  if (!sig) return std::unexpected(sig.error());
  if (sig->size() != 64) return std::unexpected(bad(encoding_error::kSignature));
  if (!ed25519_verify_plain(*key, attestation_signing_text(signed_attestation.body), *sig))
    return std::unexpected(ProtoError::BadSignature{});

  auto att = Attestation::from_json(signed_attestation.body);
  if (!att) return std::unexpected(bad(encoding_error::kAttestationJson));
  if (att->v != 1) return std::unexpected(bad(encoding_error::kAttestationVersion));
  if (att->home != home_keys.home) return std::unexpected(ProtoError::WrongHome{att->home, home_keys.home});
  const std::string device_id = att->device_id();
  if (!parse_identity(device_id)) return std::unexpected(ProtoError::InvalidIdentity{device_id});
  // Saturating: an issued time near the top of the range must not wrap the window open.
  const std::uint64_t latest_issue =
      now > UINT64_MAX - kIssuedLeewaySeconds ? UINT64_MAX : now + kIssuedLeewaySeconds;
  // Both ends are inclusive: with expires 2000, a now of 2000 passes and 2001 fails. On the early
  // side an attestation passes from issued less kIssuedLeewaySeconds onward.
  if (att->issued > latest_issue || now > att->expires) return std::unexpected(ProtoError::Expired{});
  if (auto keys = check_keys(*att); !keys) return std::unexpected(keys.error());
  return std::move(*att);
}

}  // namespace zolt_proto
