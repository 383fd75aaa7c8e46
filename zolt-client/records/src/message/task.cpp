#include "zolt_client/message/task.hpp"

// The records of this area, compiled once here.
namespace zolt_client {
JSONREC_DEFINE(TaskOption)
JSONREC_DEFINE(TaskRequest)
JSONREC_DEFINE(TaskAnswer)
}  // namespace zolt_client
