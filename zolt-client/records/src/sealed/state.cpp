/*
 * Defines the JSON shape of SealedState and the codec of CurrentCap, which is written as an array
 * of epoch and hash.
 */
#include "zolt_client/records/sealed/state.hpp"

// The record, compiled once here.
namespace zolt_client::inline records {
auto SealedState::json_table() {
  return jsonrec::record<SealedState>("SealedState",
                                      jsonrec::field("current", &SealedState::current).or_default(),
                                      jsonrec::field("previous", &SealedState::previous).or_default(),
                                      jsonrec::field("registered", &SealedState::registered).or_default());
}
JSONREC_DEFINE_ENTRIES(SealedState)
}  // namespace zolt_client::inline records

namespace {
// Built on the first call and shared by expected and read from then on; C++ makes the
// initialisation of a local static thread-safe.
const auto& current_cap_table() {
  using C = zolt_client::CurrentCap;
  static const auto table =
      jsonrec::record<C>("CurrentCap", jsonrec::field("epoch", &C::epoch), jsonrec::field("hash", &C::hash))
          .compile();
  return table;
}
}  // namespace

std::string jsonrec::Codec<zolt_client::CurrentCap>::expected() {
  return current_cap_table().expected();
}
void jsonrec::Codec<zolt_client::CurrentCap>::write(jsonrec::Writer& w, const T& v) {
  // Written by hand in the order of the table, so both must change together: epoch 7 with hash
  // "ab" gives [7,"ab"].
  w.begin_array();
  w.unsigned_(v.epoch);
  w.string(v.hash);
  w.end_array();
}
jsonrec::Result<void> jsonrec::Codec<zolt_client::CurrentCap>::read(jsonrec::Source& s, T& out) {
  // Clears what `out` held before, so no old value survives a failed read.
  out = T{};
  return current_cap_table().read(s, out);
}
