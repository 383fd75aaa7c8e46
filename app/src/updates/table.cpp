/*
 * Lists the update commands under their names and hands the table out as a span.
 */
#include "app/updates/commands.hpp"

namespace app::updates {

namespace {

constexpr Declared kCommands[] = {
    // signed updates, without a session
    declare<commands::update_status>("update_status"),
    declare<commands::update_check>("update_check"),
    declare<commands::update_apply>("update_apply"),
    declare<commands::update_later>("update_later"),
};

}  // namespace

// The span views an array with static storage, so it stays valid for the whole run.
std::span<const Declared> page_commands() {
  return kCommands;
}

}  // namespace app::updates
