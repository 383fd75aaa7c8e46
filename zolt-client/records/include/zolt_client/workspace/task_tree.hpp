// The task tree last accepted for a conversation: a snapshot of a granted system's tasks.
#pragma once

#include <cstdint>
#include <jsonrec/jsonrec.hpp>
#include <string>
#include <vector>

#include "zolt_client/payload/tree_task.hpp"

namespace zolt_client {

struct TaskTree {
  std::uint64_t ts = 0;         // snapshot time, unix milliseconds
  std::string host;             // at most 64 characters when stored
  std::string from;             // device identity of the member that sent it
  std::vector<TreeTask> tasks;  // in the sender's order

  friend bool operator==(const TaskTree&, const TaskTree&) = default;

  static constexpr auto json_table() {
    using jsonrec::field;
    using T = TaskTree;
    return jsonrec::record<T>("TaskTree", field("ts", &T::ts), field("host", &T::host).or_default(),
                              field("from", &T::from).or_default(), field("tasks", &T::tasks).or_default());
  }
  JSONREC_RECORD(TaskTree)
};

}  // namespace zolt_client
