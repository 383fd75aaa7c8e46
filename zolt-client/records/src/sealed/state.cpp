#include "zolt_client/sealed/state.hpp"

// The record, compiled once here.
namespace zolt_client::sealed {
JSONREC_DEFINE(SealedState)
}  // namespace zolt_client::sealed
