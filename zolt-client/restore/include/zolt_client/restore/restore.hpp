#pragma once
// The restore of a fresh device from the account's backup on the messaging server: the phrase
// opens the file, its history is folded in, this device carries the backup on with that phrase,
// and the contacts' devices are asked to add it back to the groups it cannot open.

#include <cstdint>
#include <expected>
#include <string_view>

#include "zolt_client/base/error.hpp"
#include "zolt_client/net/request.hpp"
#include "zolt_client/state/fwd.hpp"

namespace zolt_client::restore {

struct RestoreSummary {
  std::uint64_t conversations = 0;     // entries of the backed-up conversation map
  std::uint64_t messages = 0;          // messages added
  std::uint64_t rejoin_requested = 0;  // conversations whose request the server took
  std::uint64_t backup_created = 0;    // unix seconds when the backup was made, 0 when unknown
  friend bool operator==(const RestoreSummary&, const RestoreSummary&) = default;
};

// Runs with the client state locked; its requests wait without the lock where the caller allows
// it (`ReleaseAtNetwork`), holding nothing of the state across them. Nothing of the state changes before
// the file has opened and named this account; the history is then merged and saved before any
// rejoin request goes out.
[[nodiscard]] std::expected<RestoreSummary, Error> from_backup(State& state, const net::Client& api,
                                                               std::string_view phrase);

}  // namespace zolt_client::restore
