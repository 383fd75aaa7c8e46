#include "zolt_client/sealed/state.hpp"

// The record, compiled once here.
namespace zolt_client::sealed {
auto SealedState::json_table() {
  return jsonrec::record<SealedState>("SealedState",
                                      jsonrec::field("current", &SealedState::current).or_default(),
                                      jsonrec::field("previous", &SealedState::previous).or_default(),
                                      jsonrec::field("registered", &SealedState::registered).or_default());
}
JSONREC_DEFINE(SealedState)
}  // namespace zolt_client::sealed
