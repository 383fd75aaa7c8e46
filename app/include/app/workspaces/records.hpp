// The records of the workspace commands: thread rows; the member rows and the view of a workspace
// with its channels are the workspace layer's (zolt_client::team). Written only; every key every
// time; maps in ascending key order.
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
