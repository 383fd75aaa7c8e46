#pragma once
// No device is trusted because the messaging server names it: each one must carry an attestation
// of its own home, whose MLS key is pinned on first sight; a later different key is a key change
// the person has to accept.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/bytes.hpp"
#include "zolt_client/base/error.hpp"
#include "zolt_client/base/mls.hpp"
#include "zolt_client/net/records.hpp"
#include "zolt_client/records/payload/events.hpp"
#include "zolt_client/state/fwd.hpp"
#include "zolt_proto/records.hpp"

namespace zolt_client::inline send {

// Checks the attestation of the device `expected` against its home's published keys, pins the
// attested MLS key (or records a key change and fails with KeyChanged) and returns the key.
// The home is asked for its keys only after the body names `expected`.
[[nodiscard]] std::expected<crypto::Bytes, Error> verify_attestation(
    State& state, const net::Client& api, std::string_view expected,
    const zolt_proto::SignedAttestation& attestation);

struct ClaimedPackage {
  std::string device;
  crypto::Bytes key_package;
};

// One key package per device of the account, each bound to its device's home attestation; the
// first device that does not check out fails the whole claim.
[[nodiscard]] std::expected<std::vector<ClaimedPackage>, Error> claim_key_packages(State& state,
                                                                                   const net::Client& api,
                                                                                   std::string_view user_id);
// The checks of a claim's reply, device by device in reply order.
[[nodiscard]] std::expected<std::vector<ClaimedPackage>, Error> accept_claimed(State& state,
                                                                               const net::Client& api,
                                                                               std::string_view user_id,
                                                                               const net::Claimed& claimed);

// The claimed packages of the devices a group does not hold yet, with those devices (a Welcome's
// recipients), in claim order; the packages are moved out of `claims`.
struct NewDevices {
  std::vector<crypto::Bytes> packages;
  std::vector<std::string> devices;
};
NewDevices new_devices(std::vector<ClaimedPackage>& claims, const std::vector<std::string>& members);

// Every other member's key in the group against its pin or its home's attestation; each mismatch
// becomes an alert (and the conversation's alert text), never an error.
std::vector<ClientEvent> check_member_identity(State& state, const net::Client& api,
                                               std::string_view conversation_id,
                                               const MlsConversation& group);

// One member's key against its pin or, when it is not pinned as it is, its home's attestation
// (pinning it on first sight). The error is what an alert of the member check would say.
[[nodiscard]] std::expected<void, Error> check_member_key(State& state, const net::Client& api,
                                                          const MlsMemberKey& member);

// Whether the member leaf's key is the one pinned for its device: the identity check a sender
// must pass before its payload counts as coming from its account.
bool member_key_pinned(const State& state, std::string_view identity, crypto::ByteView signature_key);

}  // namespace zolt_client::inline send
