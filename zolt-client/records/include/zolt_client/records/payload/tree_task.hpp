// One task of the task tree an automated system publishes, and the task list of its payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <jsonrec/jsonrec.hpp>
#include <optional>
#include <string>
#include <vector>

namespace zolt_client::inline records {

struct TreeTask {
  std::string id;
  std::optional<std::string> parent;
  std::string title;
  std::string status;
  std::string kind;
  std::string host;
  std::string owner;
  std::uint64_t created = 0;  // unix milliseconds
  std::uint64_t updated = 0;  // unix milliseconds
  std::string last;
  std::optional<std::string> slug;
  std::optional<std::string> thread;  // root message id of the task's thread

  friend bool operator==(const TreeTask&, const TreeTask&) = default;

  static constexpr auto json_table();
  JSONREC_RECORD(TreeTask)
};

// The tasks of a task_tree payload. Read leniently: anything but an array is the empty list;
// of an array only the first `max_read` elements are looked at, and those that do not read as a
// task are dropped (they still count towards the limit).
struct TreeTaskList {
  std::vector<TreeTask> tasks;

  static constexpr std::size_t max_read = 1000;

  friend bool operator==(const TreeTaskList&, const TreeTaskList&) = default;
};

}  // namespace zolt_client::inline records

template <>
struct jsonrec::Codec<zolt_client::TreeTaskList> {
  static std::string expected() { return "a sequence"; }
  static void write(Writer& w, const zolt_client::TreeTaskList& v) {
    Codec<std::vector<zolt_client::TreeTask>>::write(w, v.tasks);
  }
  [[nodiscard]] static Result<void> read(Source& s, zolt_client::TreeTaskList& out);
};
