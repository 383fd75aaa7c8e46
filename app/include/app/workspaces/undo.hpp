// Undoing what a workspace command made before it failed.
#pragma once

#include <string_view>

#include "zolt_client/state/fwd.hpp"

namespace app::workspaces {

// Forgets a conversation this device just made (its group, its record, a leave to its own other
// devices) and saves, under the caller's lock. A failure of its own is only logged: the creation's
// error is the one reported.
void forget_made(zolt_client::State& state, const zolt_client::net::Client& api,
                 std::string_view conversation);

}  // namespace app::workspaces
