#include "zolt_client/kt/records.hpp"

// The record, compiled once here.
namespace zolt_client::kt {
JSONREC_DEFINE(KtState)
}  // namespace zolt_client::kt
