/*
 * Binds a task's request, its options and its answer to their JSON names, with one table for each
 * record.
 */
#include "zolt_client/records/message/task.hpp"

// The records of this area, compiled once here.
namespace zolt_client::inline records {
constexpr auto TaskOption::json_table() {
  using jsonrec::field;
  using O = TaskOption;
  return jsonrec::record<O>("TaskOption", field("key", &O::key), field("label", &O::label),
                            field("style", &O::style).or_default());
}
JSONREC_DEFINE(TaskOption)
constexpr auto TaskRequest::json_table() {
  using jsonrec::field;
  using T = TaskRequest;
  // options, expires and free_text have a default for JSON that lacks them; task and title have
  // none.
  return jsonrec::record<T>("TaskRequest", field("task", &T::task), field("title", &T::title),
                            field("options", &T::options).or_default(),
                            field("expires", &T::expires).or_default(),
                            field("free_text", &T::free_text).or_default());
}
JSONREC_DEFINE(TaskRequest)
constexpr auto TaskAnswer::json_table() {
  using jsonrec::field;
  using T = TaskAnswer;
  // note is the one member with a default, so an answer has to bring by, key and ts.
  return jsonrec::record<T>("TaskAnswer", field("by", &T::by), field("key", &T::key),
                            field("note", &T::note).or_default(), field("ts", &T::ts));
}
JSONREC_DEFINE(TaskAnswer)
}  // namespace zolt_client::inline records
