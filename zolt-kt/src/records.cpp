#include "zolt_kt/records.hpp"

// The records of this area, compiled once here.
namespace zolt_kt {
JSONREC_DEFINE(TreeHead)
JSONREC_DEFINE(Cosignature)
JSONREC_DEFINE(CosignedTreeHead)
JSONREC_DEFINE(InclusionBundle)
JSONREC_DEFINE(ConsistencyBundle)
JSONREC_DEFINE(IndexAnswer)
JSONREC_DEFINE(LeafItem)
}  // namespace zolt_kt
