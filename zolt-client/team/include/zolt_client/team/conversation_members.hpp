#pragma once
// Taking people out of a conversation: every device of each named account leaves its MLS group
// in one commit this device sends, then the stored members, a line and the saved state follow.
// Removing oneself is leaving, done elsewhere.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zolt_client/base/error.hpp"
#include "zolt_client/state/fwd.hpp"

namespace zolt_client::team::workspace_mode {

// The caller holds the client-state lock; the commit is kept on disk and leaves without it where
// the operation allows (network_wait.hpp), the group read again after. Nothing else changes
// before the commit is sent; a refused send leaves the group as it was. With `waiting`, a commit
// whose answer is not known is kept (a later round settles it and writes the line) and the call
// succeeds with the person's line there; asked again meanwhile, the same removal waits with it.
// While a commit waits, any other change of members is refused.
[[nodiscard]] std::expected<void, Error> remove_members(State& state, const net::Client& api,
                                                        std::string_view conversation,
                                                        const std::vector<std::string>& accounts,
                                                        std::optional<std::string>* waiting = nullptr);

}  // namespace zolt_client::team::workspace_mode
