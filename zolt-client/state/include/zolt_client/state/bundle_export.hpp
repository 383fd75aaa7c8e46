#pragma once
// The history bundle of this device's state, as device linking sends it to a new device and the
// backup stores it.

#include <cstddef>

#include "zolt_client/state/fwd.hpp"
#include "zolt_client/state/link.hpp"

namespace zolt_client::link {

// Copies of the contacts, conversations, the last `messages` messages of each conversation, the
// rich data and the later items; the state is not changed.
Bundle export_bundle(const State& state, std::size_t messages);

}  // namespace zolt_client::link
