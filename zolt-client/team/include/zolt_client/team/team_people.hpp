#pragma once
// Member profiles and presence inside each workspace: posted into the workspace group, and on
// every member device the newest value per workspace and account kept (a stamp never moves
// back; stamps from others are kept as sent, base/stamps.hpp). The caller holds the
// client-state lock; this account's own changes let go of it at their sends (network_wait.hpp),
// the change stored before it leaves.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zolt_client/base/error.hpp"
#include "zolt_client/records/payload/events.hpp"
#include "zolt_client/records/payload/presence.hpp"
#include "zolt_client/records/team/people.hpp"
#include "zolt_client/state/fwd.hpp"
#include "zolt_client/state/received.hpp"
#include "zolt_client/team/view.hpp"

namespace zolt_client::team::team_people {

// A stored presence older than this reads as offline.
inline constexpr std::uint64_t presence_fresh_ms = 599'999;
// Presence is published again once this long has passed.
inline constexpr std::uint64_t presence_every_ms = 240'000;

// The text of the first field that breaks its limit: "{} is at most {} characters, one line",
// or "the time zone is an IANA name like Europe/Berlin"; none when the profile is good.
std::optional<std::string> validate_profile(const MemberProfile& profile);

// Checks, stamps past the stored one, stores and posts this account's profile for one workspace,
// then saves. The check's text is Invalid; an unknown or left workspace NotFound; a failed post
// is returned with the profile kept.
[[nodiscard]] std::expected<void, Error> publish_profile(State& state, const net::Client& api,
                                                         std::string_view team, const MemberProfile& profile);
// Only the status of the stored profile (emoji and text trimmed; `until` only with one of them),
// published as `publish_profile`.
[[nodiscard]] std::expected<void, Error> set_status(State& state, const net::Client& api,
                                                    std::string_view team, std::string_view emoji,
                                                    std::string_view text,
                                                    std::optional<std::uint64_t> until);

// Posts `presence` to every workspace group in its turn, recording it where the post went
// through; never fails (a failed post is the warning "presence: {}"). With `wait_turns` it waits
// for the earlier senders of each group; without, a group whose turn another sender holds is
// passed over and the time of the last publication stays, so the next round publishes again.
void publish_presence(State& state, const net::Client& api, Presence presence, bool wait_turns = true);

// This account's presence as the person sets it: stored, told to the workspaces without the lock
// when it changed and is shared, saved.
[[nodiscard]] std::expected<void, Error> set_presence(State& state, const net::Client& api,
                                                      Presence presence);
// Whether the presence is shared: the workspaces are told the presence, or offline; saved.
[[nodiscard]] std::expected<void, Error> set_presence_sharing(State& state, const net::Client& api, bool on);

// A profile or presence of the sending account, stored with its stamp as sent when newer than the held one; a
// stamp too far ahead is dropped. At most one `team` event (for presence only when the value changed).
std::vector<ClientEvent> apply_profile(const Received& in, const MemberProfile& profile, std::uint64_t ts);
std::vector<ClientEvent> apply_presence(const Received& in, Presence presence, std::uint64_t ts);

// The workspace's members in the group's order with their role, profile (an ended status
// hidden) and fresh presence; empty for an unknown workspace.
std::vector<team::TeamMember> roster(const State& state, std::string_view team);

// Sync-round step: the own profile once per roster of each workspace from the account's first
// device there, then the presence heartbeat. Saves when it changed something; failures are
// warnings ("profile: {}", "presence: {}", "people: save: {}").
void people_step(State& state, const net::Client& api);

}  // namespace zolt_client::team::team_people
