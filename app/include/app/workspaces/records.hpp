// The records of the workspace commands: member rows, the view of a workspace with its channels,
// and thread rows. Written only; every key every time; maps in ascending key order.
#pragma once

#include <cstdint>
#include <jsonrec/jsonrec.hpp>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "zolt_client/records/payload/presence.hpp"
#include "zolt_client/records/team/people.hpp"
#include "zolt_client/records/team/roles.hpp"
#include "zolt_client/records/team/settings.hpp"
#include "zolt_client/team/view.hpp"

namespace app::workspaces {

using zolt_client::Allowed;
using zolt_client::MemberProfile;
using zolt_client::Presence;
using zolt_client::TeamRole;
using zolt_client::TeamSettings;

// The member rows and the workspace view are built by the workspace layer.
using zolt_client::team::ChannelView;
using zolt_client::team::TeamInfo;
using zolt_client::team::TeamMember;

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

  static auto json_table();
  JSONREC_RECORD(ThreadView)
};

}  // namespace app::workspaces
