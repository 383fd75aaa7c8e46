#include "zolt_client/workspace/sync_bodies.hpp"

// The records of this area, compiled once here.
namespace zolt_client {
JSONREC_DEFINE(ConvPrefsData)
JSONREC_DEFINE(ConvForgetData)
}  // namespace zolt_client
