/*
 * Declares a constant table that ties two commands to their string names.
 */
#include "app/lib/commands.hpp"

namespace app::lib {

constexpr Declared kCommands[] = {
    declare<commands::status>("status"),
    declare<commands::send_text>("send_text", Mode::task, Intake::in_order),
};

}  // namespace app::lib
