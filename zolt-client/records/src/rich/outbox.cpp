#include "zolt_client/rich/outbox.hpp"

// The records of this area, compiled once here.
namespace zolt_client {
JSONREC_DEFINE(OutRich)
JSONREC_DEFINE(OutboxItem)
}  // namespace zolt_client
