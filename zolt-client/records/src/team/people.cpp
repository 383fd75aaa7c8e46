#include "zolt_client/team_records/people.hpp"

// The records of this area, compiled once here.
namespace zolt_client {
JSONREC_DEFINE(MemberProfile)
JSONREC_DEFINE(PeopleState)
}  // namespace zolt_client
