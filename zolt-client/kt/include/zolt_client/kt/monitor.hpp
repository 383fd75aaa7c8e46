#pragma once
// One round of the key-transparency audit: accept a new cosigned tree head only when the
// witnesses vouch for it and it extends the trusted one, prove that the own device's key and the
// keys pinned for contacts' devices are in the log, and read the log's feed for devices
// registered for the own account. Findings become alerts; the round itself never fails.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zolt_client/net/config.hpp"
#include "zolt_client/net/request.hpp"
#include "zolt_client/state/fwd.hpp"
#include "zolt_kt/witness.hpp"
#include "zolt_proto/records.hpp"

namespace zolt_client::kt {

// Where the alerts send the user; a setting of this build.
inline constexpr std::string_view kSupportContact = "security@zolt.example";

inline constexpr std::uint64_t kMinInterval = 300;
inline constexpr std::size_t kContactsPerRound = 20;
inline constexpr std::uint64_t kGraceSeconds = 3600;
inline constexpr std::size_t kFeedPage = 500;
inline constexpr std::size_t kFeedPagesPerRound = 10;
// Inclusion proofs of own-home feed leaves per round: each is a request made under the
// client-state lock. The feed stops before the first leaf left unproved and goes on from there
// next round.
inline constexpr std::size_t kFeedProofsPerRound = 100;

// The status and the one event of a session whose monitor has no usable witness.
inline constexpr std::string_view kAuditingOff =
    "Key-transparency auditing is off: no usable witness is configured, so this device does not check "
    "the server's key log. Compare safety numbers before trusting new contacts or new devices.";

// An alert event: `conversation` is always null for these.
struct Alert {
  std::optional<std::string> account;
  std::string detail;
  bool operator==(const Alert&) const = default;
};

// The request of a leaf's inclusion proof at the tree size of the head the device verified; a
// server without the size answers under its newest head, whose proof fails and is asked again.
std::string inclusion_path(std::uint64_t index, std::uint64_t size);

// The configured witnesses with their quorum, or nothing when none is usable.
std::optional<zolt_kt::WitnessSet> witness_set(const net::Config& config);

// Whether the monitor audits under this configuration; for the status, which shows kAuditingOff
// while it does not.
bool auditing(const net::Config& config);

// One round. Without a usable witness nothing is asked and the first round of the session (after
// sign-in or restore alike) returns one alert with kAuditingOff and no account.
std::vector<Alert> monitor(State& state, const net::Client& client, bool force);

// Whether the log holds the attestation under the trusted tree head. Without witnesses it passes
// at once. A leaf that cannot be proved at the first attempt (not found, no head, beyond the head,
// or a proof that cannot be had or does not verify) gets one forced monitor round, which takes a
// fresh head only once it is consistent with the trusted one, and a second attempt. Every failure
// inside is a "no", never an error.
bool check_inclusion(State& state, const net::Client& client,
                     const zolt_proto::SignedAttestation& attestation);

}  // namespace zolt_client::kt
