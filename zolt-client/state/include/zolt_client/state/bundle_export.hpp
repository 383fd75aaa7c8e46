#pragma once
// The history bundle of this device's state, as device linking sends it to a new device and the
// backup stores it.

#include <cstddef>

#include "zolt_client/state/fwd.hpp"
#include "zolt_client/state/link.hpp"

namespace zolt_client::inline state::link {

// Copies of the contacts, conversations, the last `messages` messages of each conversation, the
// rich data and the later items; the state is not changed.
Bundle export_bundle(const State& state, std::size_t messages);

// The JSON of `export_bundle(state, messages)`, byte for byte as `Bundle::serialize` writes it,
// written from the state itself: the history is not copied on the way, so a large export holds
// little more than its text.
void write_bundle(jsonrec::Writer& w, const State& state, std::size_t messages);
crypto::SecretBytes bundle_json(const State& state, std::size_t messages);

}  // namespace zolt_client::inline state::link
