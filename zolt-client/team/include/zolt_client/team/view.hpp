#pragma once
// What the page is shown of one workspace: its members with their roles, profiles and presence,
// and the workspace view with the channels this account can see, its unread count, its own role
// and, for a workspace its log governs, the log's roles, settings, bans and user groups. The
// records are written only; every key every time; maps in ascending key order. Read-only queries
// over the client state the caller has locked.

#include <cstdint>
#include <jsonrec/jsonrec.hpp>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zolt_client/records/payload/presence.hpp"
#include "zolt_client/records/team/people.hpp"
#include "zolt_client/records/team/roles.hpp"
#include "zolt_client/records/team/settings.hpp"
#include "zolt_client/state/fwd.hpp"

namespace zolt_client::team {

// One row of the answer of `team_members`.
struct TeamMember {
  std::string account;
  TeamRole role = TeamRole::member;
  MemberProfile profile;
  Presence presence = Presence::offline;

  friend bool operator==(const TeamMember&, const TeamMember&) = default;

  static auto json_table();
  JSONREC_RECORD(TeamMember)
};

// One channel of a workspace view. `members` is a count here.
struct ChannelView {
  std::string id;
  std::string name;
  std::string topic;
  bool public_ = false;  // listed in the directory, open to join
  bool archived = false;
  bool default_ = false;  // among the workspace's default channels
  std::uint32_t members = 0;
  bool joined = false;
  bool pending = false;  // asked to join within the last day
  Allowed posting = Allowed::everyone;
  bool admin = false;  // this account may administer the channel

  friend bool operator==(const ChannelView&, const ChannelView&) = default;

  static auto json_table();
  JSONREC_RECORD(ChannelView)
};

// The view of one workspace. Without an established log, `roles`, `banned` and `groups` stay
// empty and `settings` holds its defaults (everyone may invite and create, no timer, no icon).
struct TeamInfo {
  std::string id;
  std::string name;
  std::string topic;
  std::vector<std::string> members;  // user ids
  std::vector<ChannelView> channels;
  std::uint64_t created = 0;
  std::uint32_t unread = 0;  // the joined channels' counts, stopping at the largest u32
  bool enforced = false;     // the workspace has an established log
  TeamRole role = TeamRole::member;
  std::map<std::string, TeamRole> roles;
  TeamSettings settings;
  std::vector<std::string> banned;
  std::map<std::string, std::vector<std::string>> groups;  // handle to user ids, stored order
  // This device's changes of the workspace kept here that the others do not have yet: its log
  // records the server does not hold and the removals its bans still owe, sent again by the round.
  std::uint32_t unsent = 0;
  // The people being taken out of the workspace and its channels, until every group here has it.
  std::vector<std::string> removing;
  // This device's change of the workspace's people whose commit waits for the server's answer (a
  // workspace being made with them, an invitation), as the person is told it: "Adding
  // bob@zolt.test… this finishes when the server answers". Left out when nothing waits.
  std::optional<std::string> waiting;

  friend bool operator==(const TeamInfo&, const TeamInfo&) = default;

  static auto json_table();
  JSONREC_RECORD(TeamInfo)
};

// A join request this account made counts as pending for this long.
inline constexpr std::uint64_t pending_join_ms = 86'400'000;

// The own role: admin without an established log (a legacy or unknown workspace), else the
// log's entry for the own account, member when it has none.
TeamRole my_role(const State& state, std::string_view team);

// The view of an active workspace group; none when it is not stored, not active or not a
// workspace.
std::optional<TeamInfo> team_info(const State& state, std::string_view team);

}  // namespace zolt_client::team
