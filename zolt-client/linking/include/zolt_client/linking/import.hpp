#pragma once
// Folding a history bundle into the state of this device: entries only the bundle holds are
// added, entries both hold keep what was changed later, and nothing this device holds is lowered.

#include <cstdint>
#include <expected>

#include "zolt_client/base/error.hpp"
#include "zolt_client/state/fwd.hpp"
#include "zolt_client/state/link.hpp"

namespace zolt_client::linking {

// Whether the bundle's origin is proven to be a device of this account: only then are the
// contacts' pinned devices and verified marks taken over. Otherwise a new contact comes in with
// neither, and is checked on first contact like any other.
enum class Origin { own_device, unproven };

struct Imported {
  std::uint64_t conversations = 0;  // entries of the bundle's conversation map
  std::uint64_t messages = 0;       // messages added
  friend bool operator==(const Imported&, const Imported&) = default;
};

// Protocol "link bundle chunk" when an id that later names a file (an attachment of a message or
// of a saved message) is not 64 lower-case hex digits: such a bundle is refused whole.
[[nodiscard]] std::expected<void, Error> check_bundle(const Bundle& bundle);

// The import itself; it changes nothing when `check_bundle` refuses the bundle. It neither saves
// nor looks at `v`: the callers do.
[[nodiscard]] std::expected<Imported, Error> import_bundle(State& state, Bundle bundle, Origin origin);

}  // namespace zolt_client::linking
