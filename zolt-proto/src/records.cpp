#include "zolt_proto/records.hpp"

// The records of this area, compiled once here.
namespace zolt_proto {
JSONREC_DEFINE(SignedAttestation)
JSONREC_DEFINE(Attestation)
JSONREC_DEFINE(HomeKey)
JSONREC_DEFINE(HomeKeys)
}  // namespace zolt_proto
