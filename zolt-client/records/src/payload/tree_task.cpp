#include "zolt_client/payload/tree_task.hpp"

namespace jsonrec {

// Buffered content keeps repeated keys, so a task that names a key twice is dropped.
Result<void> Codec<zolt_client::TreeTaskList>::read(Source& s, zolt_client::TreeTaskList& out) {
  auto whole = s.take_content();
  if (!whole) return std::unexpected(std::move(whole.error()));
  out.tasks.clear();
  if (whole->kind != Kind::array) return {};
  std::size_t looked = 0;
  for (const auto& element : whole->items) {
    if (looked++ == zolt_client::TreeTaskList::max_read) break;
    if (auto task = from_content<zolt_client::TreeTask>(element)) out.tasks.push_back(std::move(*task));
  }
  return {};
}

}  // namespace jsonrec

// The record, compiled once here.
namespace zolt_client {
JSONREC_DEFINE(TreeTask)
}  // namespace zolt_client
