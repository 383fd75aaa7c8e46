#include "zolt_client/workspace/task_tree.hpp"

// The record, compiled once here.
namespace zolt_client {
JSONREC_DEFINE(TaskTree)
}  // namespace zolt_client
