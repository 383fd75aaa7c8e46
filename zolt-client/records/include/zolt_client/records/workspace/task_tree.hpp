// The task tree last accepted for a conversation: a snapshot of a granted system's tasks.
#pragma once

#include <cstdint>
#include <jsonrec/jsonrec.hpp>
#include <string>
#include <vector>

#include "zolt_client/records/payload/tree_task.hpp"

namespace zolt_client::inline records {

struct TaskTree {
  std::uint64_t ts = 0;         // snapshot time, unix milliseconds
  std::string host;             // at most 64 characters when stored
  std::string from;             // device identity of the member that sent it
  std::vector<TreeTask> tasks;  // in the sender's order

  friend bool operator==(const TaskTree&, const TaskTree&) = default;

  static constexpr auto json_table();
  JSONREC_RECORD(TaskTree)
};

}  // namespace zolt_client::inline records
