/*
 * Reads a list of tree tasks and defines the JSON shape of one task. The list is buffered whole
 * and each element is then converted by itself, so a bad element costs that element and not the
 * list.
 */
#include "zolt_client/records/payload/tree_task.hpp"

namespace jsonrec {

// Buffered content keeps repeated keys, so a task that names a key twice is dropped.
Result<void> Codec<zolt_client::TreeTaskList>::read(Source& s, zolt_client::TreeTaskList& out) {
  auto whole = s.take_content();
  if (!whole) return std::unexpected(std::move(whole.error()));
  out.tasks.clear();
  // Anything but an array reads as an empty list, not as an error.
  if (whole->kind != Kind::array) return {};
  std::size_t looked = 0;
  for (const auto& element : whole->items) {
    // The cap counts elements looked at, not tasks kept: were it 3, a list whose first element is
    // bad would give at most two tasks.
    if (looked++ == zolt_client::TreeTaskList::max_read) break;
    if (auto task = from_content<zolt_client::TreeTask>(element)) out.tasks.push_back(std::move(*task));
  }
  return {};
}

}  // namespace jsonrec

// The record, compiled once here.
namespace zolt_client::inline records {
constexpr auto TreeTask::json_table() {
  using jsonrec::field;
  using T = TreeTask;
  // `id` and `title` are the fields without a default.
  return jsonrec::record<T>(
      "TreeTask", field("id", &T::id), field("parent", &T::parent).or_default().skip_if_absent(),
      field("title", &T::title), field("status", &T::status).or_default(),
      field("kind", &T::kind).or_default().skip_if_empty(),
      field("host", &T::host).or_default().skip_if_empty(),
      field("owner", &T::owner).or_default().skip_if_empty(), field("created", &T::created).or_default(),
      field("updated", &T::updated).or_default(), field("last", &T::last).or_default().skip_if_empty(),
      field("slug", &T::slug).or_default().skip_if_absent(),
      field("thread", &T::thread).or_default().skip_if_absent());
}
JSONREC_DEFINE(TreeTask)
}  // namespace zolt_client::inline records
