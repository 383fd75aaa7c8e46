#include "zolt_client/message/contact.hpp"

// The records of this area, compiled once here.
namespace zolt_client {
JSONREC_DEFINE(PinnedDevice)
JSONREC_DEFINE(Contact)
}  // namespace zolt_client
