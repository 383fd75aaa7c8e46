// Some of the example records are compiled once here and reached elsewhere through their entries,
// so the tests read and write both kinds.
#include "example_records.hpp"

namespace jsonrec_test {

JSONREC_DEFINE(GroupEpoch)
JSONREC_DEFINE(SendBody)
JSONREC_DEFINE_ENTRIES(Text)
JSONREC_DEFINE(Payload)

}  // namespace jsonrec_test
