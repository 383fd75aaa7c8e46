#pragma once
// One round of the key-transparency audit: accept a new cosigned tree head only when the
// witnesses vouch for it and it extends the trusted one, prove that the own device's key and the
// keys pinned for contacts' devices are in the log, and read the log's feed for devices
// registered for the own account. Findings become alerts; the round itself never fails.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zolt_client/net/config.hpp"
#include "zolt_client/net/request.hpp"
#include "zolt_kt/witness.hpp"

namespace zolt_client {
struct State;
}

namespace zolt_client::kt {

// Where the alerts send the user; a setting of this build.
inline constexpr std::string_view kSupportContact = "security@zolt.example";

inline constexpr std::uint64_t kMinInterval = 300;
inline constexpr std::size_t kContactsPerRound = 20;
inline constexpr std::uint64_t kGraceSeconds = 3600;
inline constexpr std::size_t kFeedPage = 500;
inline constexpr std::size_t kFeedPagesPerRound = 10;

// An alert event: `conversation` is always null for these.
struct Alert {
  std::optional<std::string> account;
  std::string detail;
  bool operator==(const Alert&) const = default;
};

// The configured witnesses with their quorum, or nothing when none is usable.
std::optional<zolt_kt::WitnessSet> witness_set(const net::Config& config);

std::vector<Alert> monitor(State& state, const net::Client& client, bool force);

}  // namespace zolt_client::kt
