/*
 * Maps each key-transparency record to its JSON keys. Every record has a json_table that pairs key
 * names with members, followed by the JSONREC_DEFINE for that record.
 */
#include "zolt_kt/records.hpp"

// The records of this area, compiled once here.
namespace zolt_kt {
// The return type is deduced, so the body must come before any code that uses the table; keep each
// table above its JSONREC_DEFINE.
constexpr auto TreeHead::json_table() {
  using jsonrec::field;
  // The quoted names are the JSON keys: renaming a member leaves the format alone, changing a
  // string does not.
  return jsonrec::record<TreeHead>("TreeHead", field("size", &TreeHead::size),
                                   field("root", &TreeHead::root));
}
JSONREC_DEFINE(TreeHead)
constexpr auto Cosignature::json_table() {
  using jsonrec::field;
  return jsonrec::record<Cosignature>("Cosignature", field("witness", &Cosignature::witness),
                                      field("timestamp", &Cosignature::timestamp),
                                      field("sig", &Cosignature::sig));
}
JSONREC_DEFINE(Cosignature)
constexpr auto CosignedTreeHead::json_table() {
  using jsonrec::field;
  // Both fields hold records of this file, a TreeHead and a list of Cosignature.
  return jsonrec::record<CosignedTreeHead>("CosignedTreeHead", field("head", &CosignedTreeHead::head),
                                           field("cosignatures", &CosignedTreeHead::cosignatures));
}
JSONREC_DEFINE(CosignedTreeHead)
constexpr auto InclusionBundle::json_table() {
  using jsonrec::field;
  return jsonrec::record<InclusionBundle>("InclusionBundle", field("index", &InclusionBundle::index),
                                          field("proof", &InclusionBundle::proof));
}
JSONREC_DEFINE(InclusionBundle)
constexpr auto ConsistencyBundle::json_table() {
  using jsonrec::field;
  // Both sizes have the same type, so swapped member pointers would still compile and
  // verify_consistency would then refuse the bundle.
  return jsonrec::record<ConsistencyBundle>(
      "ConsistencyBundle", field("old_size", &ConsistencyBundle::old_size),
      field("new_size", &ConsistencyBundle::new_size), field("proof", &ConsistencyBundle::proof));
}
JSONREC_DEFINE(ConsistencyBundle)
constexpr auto IndexAnswer::json_table() {
  using jsonrec::field;
  return jsonrec::record<IndexAnswer>("IndexAnswer", field("index", &IndexAnswer::index));
}
JSONREC_DEFINE(IndexAnswer)
constexpr auto LeafItem::json_table() {
  using jsonrec::field;
  // `index` is what AccountMonitor::scan matches against its position before it looks at the
  // attestation.
  return jsonrec::record<LeafItem>("LeafItem", field("index", &LeafItem::index),
                                   field("attestation", &LeafItem::attestation));
}
JSONREC_DEFINE(LeafItem)
}  // namespace zolt_kt
