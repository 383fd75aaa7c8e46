/*
 * Tells jsonrec how four records map to JSON by pairing each field name with a member. A
 * SignedAttestation carries its body as text, and that text is itself the JSON of an Attestation,
 * so the two are read in separate steps. HomeKeys holds the list of HomeKey entries that a kid is
 * looked up in.
 */
#include "zolt_proto/records.hpp"

// The records of this area, compiled once here.
namespace zolt_proto {
// A function with a deduced return type can be used only after its body, so each table stands
// ahead of its JSONREC_DEFINE.
constexpr auto SignedAttestation::json_table() {
  using jsonrec::field;
  return jsonrec::record<SignedAttestation>("SignedAttestation", field("body", &SignedAttestation::body),
                                            field("kid", &SignedAttestation::kid),
                                            field("sig", &SignedAttestation::sig));
}
JSONREC_DEFINE(SignedAttestation)
constexpr auto Attestation::json_table() {
  using jsonrec::field;
  // drop_key alone is marked as one that may be left out.
  return jsonrec::record<Attestation>(
      "Attestation", field("v", &Attestation::v), field("home", &Attestation::home),
      field("user", &Attestation::user), field("user_id", &Attestation::user_id),
      field("device", &Attestation::device), field("auth_key", &Attestation::auth_key),
      field("mls_key", &Attestation::mls_key), field("drop_key", &Attestation::drop_key).skip_if_absent(),
      field("issued", &Attestation::issued), field("expires", &Attestation::expires));
}
JSONREC_DEFINE(Attestation)
constexpr auto HomeKey::json_table() {
  using jsonrec::field;
  return jsonrec::record<HomeKey>("HomeKey", field("kid", &HomeKey::kid),
                                  field("ed25519", &HomeKey::ed25519));
}
JSONREC_DEFINE(HomeKey)
constexpr auto HomeKeys::json_table() {
  using jsonrec::field;
  return jsonrec::record<HomeKeys>("HomeKeys", field("home", &HomeKeys::home),
                                   field("keys", &HomeKeys::keys));
}
JSONREC_DEFINE(HomeKeys)
}  // namespace zolt_proto
