// How available a workspace member is.
#pragma once

#include <jsonrec/generic.hpp>
#include <jsonrec/jsonrec.hpp>

namespace zolt_client::inline records {

// The default is `offline`: what a presence field holds when nothing else is known.
enum class Presence { active, away, dnd, offline };

constexpr auto json_words(Presence) {
  return jsonrec::words<Presence>("Presence", {{Presence::active, "active"},
                                               {Presence::away, "away"},
                                               {Presence::dnd, "dnd"},
                                               {Presence::offline, "offline"}});
}

// The strict rule: "away" or {"away": null}; anything else fails with the reader's error.
[[nodiscard]] jsonrec::Result<Presence> read_presence(const nlohmann::json& v);
// The lenient rule: whatever does not read strictly is `offline`.
Presence read_presence_or_offline(const nlohmann::json& v);

}  // namespace zolt_client::inline records
