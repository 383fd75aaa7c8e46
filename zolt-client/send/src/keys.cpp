/*
 * Checks that the keys devices use in conversations are the ones their homes attest, and pins each
 * device's first attested key in the contacts held in the state. Claimed key packages go through
 * the attestation check one by one before they are handed out. Members already in a group are
 * compared with their pin first, and their home's record is fetched only when that does not match.
 * Pins are changed in memory only; this code does not save the state itself.
 */
#include "zolt_client/send/keys.hpp"

#include <set>

#include "zolt_client/base/mls.hpp"
#include "zolt_client/net/calls.hpp"
#include "zolt_client/net/request.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/home_keys.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_proto/attestation.hpp"
#include "zolt_proto/clock.hpp"
#include "zolt_proto/encoding.hpp"
#include "zolt_proto/identity.hpp"

namespace zolt_client::inline send {
namespace {

std::string wrong_device(std::string_view attested, std::string_view expected) {
  return "server returned an attestation for " + std::string(attested) + " as " + std::string(expected);
}

// Null when either the contact or the device is unknown. The pointer leads into the state's own
// map, so it is for immediate use.
const PinnedDevice* pin_of(const State& state, std::string_view user_id, std::string_view identity) {
  auto contact = state.contacts.find(std::string(user_id));
  if (contact == state.contacts.end()) return nullptr;
  auto pin = contact->second.devices.find(std::string(identity));
  return pin == contact->second.devices.end() ? nullptr : &pin->second;
}

// The member's key against its home, for a member whose key is not pinned as it is.
std::expected<void, Error> check_against_home(State& state, const net::Client& api,
                                              const MlsMemberKey& member, const std::string& user_id) {
  auto devices = network_wait(state, [&] { return net::account_devices(api, user_id); });
  if (!devices) return std::unexpected(std::move(devices.error()));
  const net::DeviceRecord* record = nullptr;
  for (const auto& d : devices->devices)
    if (d.device == member.identity) {
      record = &d;
      break;
    }
  // A member its home does not list is refused, not let through as unknown.
  if (!record) return std::unexpected(Error::security(member.identity + " has no attestation from its home"));
  // This also pins the key on first sight, so the next check of the same member can pass without
  // asking the home.
  auto key = verify_attestation(state, api, member.identity, record->attestation);
  if (!key) return std::unexpected(std::move(key.error()));
  // The attestation can be valid and match its pin while the group holds another key for that
  // device, so the two are still compared.
  if (*key != member.signature_key)
    return std::unexpected(
        Error::security(member.identity + "'s key in this conversation does not match its home attestation"));
  return {};
}

}  // namespace

// Returns the attested key as raw bytes. The pin is touched only after the signature and the
// device id have both been checked, so a failed check leaves the contacts as they were.
std::expected<crypto::Bytes, Error> verify_attestation(State& state, const net::Client& api,
                                                       std::string_view expected,
                                                       const zolt_proto::SignedAttestation& attestation) {
  auto home = zolt_proto::parse_attestation(attestation);
  if (!home) return std::unexpected(Error::from_proto(home.error()));
  // The server chose this attestation: its home is asked for keys only when the body is about
  // the device the server was asked for, so a server cannot send the client to homes of its
  // choosing.
  if (auto unchecked = zolt_proto::Attestation::from_json(attestation.body);
      unchecked && unchecked->device_id() != expected)
    return std::unexpected(Error::security(wrong_device(unchecked->device_id(), expected)));
  auto keys = home_keys_for(state, api.http(), *home, attestation.kid);
  if (!keys) return std::unexpected(std::move(keys.error()));
  auto checked = zolt_proto::verify_attestation(attestation, *keys, zolt_proto::unix_now());
  if (!checked) return std::unexpected(Error::from_proto(checked.error()));
  const std::string identity = checked->device_id();
  // The comparison above read the body before its signature was checked; this one uses the
  // verified result.
  if (identity != expected) return std::unexpected(Error::security(wrong_device(identity, expected)));

  const std::string user_id = checked->user_id_text();
  Contact& contact = state.contacts[user_id];
  if (contact.account.empty()) contact.account = user_id;
  // The first attested key for a device becomes its pin, and later ones must equal it. With A
  // pinned and B attested, mls_key stays A, changed_to becomes B, the contact loses its verified
  // mark and the call fails; it fails again for B as long as A is the pin.
  auto [pin, added] = contact.devices.try_emplace(identity);
  if (added) {
    pin->second.mls_key = checked->mls_key;
    pin->second.first_seen = zolt_proto::unix_now();
  } else if (pin->second.mls_key != checked->mls_key) {
    pin->second.changed_to = checked->mls_key;
    contact.verified = false;
    return std::unexpected(Error::key_changed(user_id));
  }
  auto key = zolt_proto::b64_decode(checked->mls_key);
  if (!key) return std::unexpected(Error::from_proto(key.error()));
  return std::move(*key);
}

std::expected<std::vector<ClaimedPackage>, Error> claim_key_packages(State& state, const net::Client& api,
                                                                     std::string_view user_id) {
  auto claimed = network_wait(state, [&] { return net::claim_key_packages(api, user_id); });
  if (!claimed) return std::unexpected(std::move(claimed.error()));
  return accept_claimed(state, api, user_id, *claimed);
}

// All or nothing: one bad device fails the whole claim, though pins made for devices before it in
// the list remain.
std::expected<std::vector<ClaimedPackage>, Error> accept_claimed(State& state, const net::Client& api,
                                                                 std::string_view user_id,
                                                                 const net::Claimed& claimed) {
  std::vector<ClaimedPackage> out;
  for (const auto& device : claimed.devices) {
    // The device must belong to the account that was asked for; a valid attestation for somebody
    // else's device would otherwise pass the later checks.
    auto owner = zolt_proto::user_id_of(device.device);
    if (!owner || *owner != user_id)
      return std::unexpected(
          Error::security("server returned " + device.device + " for " + std::string(user_id)));
    auto key = verify_attestation(state, api, device.device, device.attestation);
    if (!key) return std::unexpected(std::move(key.error()));
    auto package = zolt_proto::b64_decode(device.key_package);
    if (!package) return std::unexpected(Error::from_proto(package.error()));
    if (!state.mls) return std::unexpected(Error::crypto("no MLS engine"));
    auto checked = state.mls->check_key_package(*package);
    if (!checked) return std::unexpected(Error::from_core_text(std::move(checked.error())));
    // The package names its own identity and signature key, so both are tied to the attested
    // device; without this, a package made with another key could travel beside a genuine
    // attestation.
    if (checked->identity != device.device || checked->signature_key != *key)
      return std::unexpected(
          Error::security("key package for " + device.device + " does not match its home attestation"));
    out.push_back({device.device, std::move(*package)});
  }
  return out;
}

// Compares base64 text, not bytes: a pin spelled differently from what b64_encode yields counts as
// not pinned, and the caller then falls back to the home, where raw bytes are compared.
bool member_key_pinned(const State& state, std::string_view identity, crypto::ByteView signature_key) {
  const PinnedDevice* pin = pin_of(state, user_id_or_empty(identity), identity);
  return pin && pin->mls_key == zolt_proto::b64_encode(signature_key);
}

std::expected<void, Error> check_member_key(State& state, const net::Client& api,
                                            const MlsMemberKey& member) {
  auto user_id = zolt_proto::user_id_of(member.identity);
  if (!user_id) return std::unexpected(Error::from_proto(user_id.error()));
  if (member_key_pinned(state, member.identity, member.signature_key)) return {};
  return check_against_home(state, api, member, *user_id);
}

// Unlike check_member_key it does not stop at a failure: each failing member adds an alert and the
// loop goes on, so an empty result means that every member other than this device passed.
std::vector<ClientEvent> check_member_identity(State& state, const net::Client& api,
                                               std::string_view conversation_id,
                                               const MlsConversation& group) {
  std::vector<ClientEvent> events;
  for (const auto& member : group.member_keys()) {
    if (member.identity == state.device_id) continue;
    auto user_id = zolt_proto::user_id_of(member.identity);
    if (!user_id) {
      events.push_back({ClientEvent::Alert{std::string(conversation_id), std::nullopt,
                                           "member with invalid identity " + member.identity}});
      continue;
    }
    if (member_key_pinned(state, member.identity, member.signature_key)) continue;
    auto checked = check_against_home(state, api, member, *user_id);
    if (checked) continue;
    // Any error ends up here, a failed fetch from the home as well as a wrong key. With two
    // failing members both events are returned, but the conversation keeps only the second one's
    // text.
    std::string text = checked.error().to_string();
    if (auto conv = state.conversations.find(std::string(conversation_id)); conv != state.conversations.end())
      conv->second.alert = text;
    events.push_back({ClientEvent::Alert{std::string(conversation_id), *user_id, std::move(text)}});
  }
  return events;
}

// Leaves out devices that are already members: claims for d1 and d2 with d1 held give only d2.
// Entry i of devices belongs to entry i of packages. The chosen packages are moved out of claims,
// so the caller must not use them there afterwards.
NewDevices new_devices(std::vector<ClaimedPackage>& claims, const std::vector<std::string>& members) {
  const std::set<std::string> held(members.begin(), members.end());
  NewDevices out;
  for (auto& c : claims)
    if (!held.contains(c.device)) {
      out.devices.push_back(c.device);
      out.packages.push_back(std::move(c.key_package));
    }
  return out;
}

}  // namespace zolt_client::inline send
