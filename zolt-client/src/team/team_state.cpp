/*
 * Takes one whole value from the source and passes it to the overload for values.
 */
#include "zolt_client/team/team_state.hpp"

namespace zolt_client {

jsonrec::Result<TeamState> TeamState::read_or_default(jsonrec::Source& s) {
  auto value = s.take_value();
  if (!value) return std::unexpected(std::move(value.error()));
  return read_or_default(*value);
}

}  // namespace zolt_client
