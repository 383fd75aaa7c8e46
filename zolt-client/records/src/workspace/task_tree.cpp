/*
 * Gives a task tree its JSON form; `ts` has no fallback, while a missing host, from or task list
 * takes its default.
 */
#include "zolt_client/records/workspace/task_tree.hpp"

// The record, compiled once here.
namespace zolt_client::inline records {
constexpr auto TaskTree::json_table() {
  using jsonrec::field;
  using T = TaskTree;
  return jsonrec::record<T>("TaskTree", field("ts", &T::ts), field("host", &T::host).or_default(),
                            field("from", &T::from).or_default(), field("tasks", &T::tasks).or_default());
}
JSONREC_DEFINE(TaskTree)
}  // namespace zolt_client::inline records
