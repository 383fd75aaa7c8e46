#pragma once
// A workspace's directory of public channels: every member device writes the entries of the
// public channels it is in, posts the whole directory it knows into the workspace group, and
// merges what others post entry by entry, the newer entry winning. Snapshots also say who was
// just added to or removed from the workspace. The caller holds the client-state lock for the
// whole operation, network sends included; nothing here saves unless it says so.

#include <expected>
#include <jsonrec/generic.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "zolt_client/base/error.hpp"
#include "zolt_client/records/message/conversation.hpp"
#include "zolt_client/records/payload/events.hpp"
#include "zolt_client/records/team/dir_entry.hpp"
#include "zolt_client/state/fwd.hpp"
#include "zolt_client/state/received.hpp"

namespace zolt_client::team {

// Accounts in a snapshot's `added` or `removed`; a longer list counts as empty.
inline constexpr std::size_t max_named_accounts = 100;

// Ids of the stored conversations that are active workspace groups, ascending.
std::vector<std::string> team_groups(const State& state);

// The workspace's channels as this device knows them, ascending by id: active conversations of
// kind channel naming the workspace that the workspace accepts (`has_channel`). Pointers into
// the state, valid while it is not changed.
std::vector<const ConversationInfo*> channels_of(const State& state, std::string_view team);

// Whether two entries agree in everything but `ts`.
bool channel_eq(const DirEntry& a, const DirEntry& b);

// The roster digest of a loaded group.
std::string roster_digest(const MlsConversation& group);

// Refreshes this device's own entries in the workspace's directory and returns the digest of
// them (stamps left out, so it changes only with their content); "" and nothing changed when the
// workspace group is not stored.
std::string directory_entries(State& state, std::string_view team);

// Refreshes the own entries and posts the directory (newest 500 entries) with the accounts just
// added or removed into the workspace group; after a successful post records the digest sent
// and, on the workspace's first member device, the roster it went to.
[[nodiscard]] std::expected<void, Error> announce_directory(State& state, const net::Client& api,
                                                            std::string_view team,
                                                            const std::vector<std::string>& added,
                                                            const std::vector<std::string>& removed);

// A snapshot from the sending account. Never fails: what does not pass is ignored. One `team`
// event when an entry was stored or a line written.
std::vector<ClientEvent> apply_directory(const Received& in, const std::vector<nlohmann::json>& channels,
                                         const std::vector<std::string>& added,
                                         const std::vector<std::string>& removed);

// One `team` event per workspace whose group or accepted channels a round's events name, in id
// order.
std::vector<ClientEvent> teams_touched(const State& state, const std::vector<ClientEvent>& events);

}  // namespace zolt_client::team
