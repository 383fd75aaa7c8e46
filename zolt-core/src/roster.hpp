#pragma once
// Who sat at each leaf in the current and the last few epochs of a group. A late application
// message of a past epoch names its sender by leaf index, and that leaf may hold someone else by
// now; this record keeps the names so such a message is shown under the right sender.

#include <optional>
#include <string>

#include "mls/group.hpp"

namespace zolt_core::roster {

// Adds the group's current epoch, keeping the current one and `past` before it.
[[nodiscard]] mls::Result<void> remember(mls::KeyStore& store, const mls::Group& group, std::size_t past);
// The identity at `leaf` in `epoch`, when that epoch is remembered.
std::optional<std::string> sender(const mls::KeyStore& store, crypto::ByteView group_id, std::uint64_t epoch,
                                  mls::LeafIndex leaf);
[[nodiscard]] mls::Result<void> forget(mls::KeyStore& store, crypto::ByteView group_id);

}  // namespace zolt_core::roster
