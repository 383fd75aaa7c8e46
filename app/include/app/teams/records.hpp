// The records of the workspace commands: member rows, the view of a workspace with its channels,
// and thread rows. Written only; every key every time; maps in ascending key order.
#pragma once

#include <cstdint>
#include <jsonrec/jsonrec.hpp>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "zolt_client/payload/presence.hpp"
#include "zolt_client/team_records/people.hpp"
#include "zolt_client/team_records/roles.hpp"
#include "zolt_client/team_records/settings.hpp"

namespace app::teams {

using zolt_client::Allowed;
using zolt_client::MemberProfile;
using zolt_client::Presence;
using zolt_client::TeamRole;
using zolt_client::TeamSettings;

// One row of the answer of `team_members`.
struct TeamMember {
  std::string account;
  TeamRole role = TeamRole::member;
  MemberProfile profile;
  Presence presence = Presence::offline;

  friend bool operator==(const TeamMember&, const TeamMember&) = default;

  static constexpr auto json_table() {
    using jsonrec::field;
    using M = TeamMember;
    return jsonrec::record<M>("TeamMember", field("account", &M::account), field("role", &M::role),
                              field("profile", &M::profile), field("presence", &M::presence));
  }
  JSONREC_METHODS(TeamMember)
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
  bool pending = false;  // asked to join, waiting for an answer
  Allowed posting = Allowed::everyone;
  bool admin = false;  // the user may administer this channel

  friend bool operator==(const ChannelView&, const ChannelView&) = default;

  static constexpr auto json_table() {
    using jsonrec::field;
    using C = ChannelView;
    return jsonrec::record<C>(
        "ChannelView", field("id", &C::id), field("name", &C::name), field("topic", &C::topic),
        field("public", &C::public_), field("archived", &C::archived), field("default", &C::default_),
        field("members", &C::members), field("joined", &C::joined), field("pending", &C::pending),
        field("posting", &C::posting), field("admin", &C::admin));
  }
  JSONREC_METHODS(ChannelView)
};

// The view of one workspace. Without a validated log, `roles`, `banned` and `groups` stay empty
// and `settings` holds its defaults (everyone may invite and create, no timer, no icon).
struct TeamInfo {
  std::string id;
  std::string name;
  std::string topic;
  std::vector<std::string> members;  // user ids
  std::vector<ChannelView> channels;
  std::uint64_t created = 0;
  std::uint32_t unread = 0;  // see `sum_unread`
  bool enforced = false;     // the workspace has a validated signed log
  TeamRole role = TeamRole::member;
  std::map<std::string, TeamRole> roles;
  TeamSettings settings;
  std::vector<std::string> banned;
  std::map<std::string, std::vector<std::string>> groups;  // group name to user ids, stored order

  friend bool operator==(const TeamInfo&, const TeamInfo&) = default;

  static constexpr auto json_table() {
    using jsonrec::field;
    using T = TeamInfo;
    return jsonrec::record<T>(
        "TeamInfo", field("id", &T::id), field("name", &T::name), field("topic", &T::topic),
        field("members", &T::members), field("channels", &T::channels), field("created", &T::created),
        field("unread", &T::unread), field("enforced", &T::enforced), field("role", &T::role),
        field("roles", &T::roles), field("settings", &T::settings), field("banned", &T::banned),
        field("groups", &T::groups));
  }
  JSONREC_METHODS(TeamInfo)
};

// The sum of the channels' unread counts, stopping at the largest u32 rather than wrapping.
std::uint32_t sum_unread(std::span<const std::uint32_t> counts);

// One row of the answer of `my_threads`.
struct ThreadView {
  std::string conversation;
  std::string root;  // the thread's root message id
  std::string preview;
  std::uint32_t replies = 0;
  std::uint32_t unread = 0;
  std::uint64_t last_ts = 0;  // the newest reply

  friend bool operator==(const ThreadView&, const ThreadView&) = default;

  static constexpr auto json_table() {
    using jsonrec::field;
    using V = ThreadView;
    return jsonrec::record<V>("ThreadView", field("conversation", &V::conversation), field("root", &V::root),
                              field("preview", &V::preview), field("replies", &V::replies),
                              field("unread", &V::unread), field("last_ts", &V::last_ts));
  }
  JSONREC_METHODS(ThreadView)
};

}  // namespace app::teams
