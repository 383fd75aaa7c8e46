#pragma once
// A periodic step that tells members what MLS does not carry: each conversation's bookmark list,
// sent once per roster from its first member's device. A roster is named by its digest; the
// state keeps the digest each list was last handled for. (The profile and presence step is the
// workspace layer's `team::team_people::people_step`.)

#include "zolt_client/state/fwd.hpp"

namespace zolt_client::inline sync {

// Bookmark lists of the active conversations whose roster changed; saves when a digest was
// stored. Failures are warnings ("bookmarks: {}", "bookmarks: save: {}").
void bookmarks_step(State& state, const net::Client& api);

}  // namespace zolt_client::inline sync
