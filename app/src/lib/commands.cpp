/*
 * Gives an empty list: no command is registered through this function.
 */
#include "app/lib/dispatch.hpp"

namespace app {

std::span<const Command> lib_commands() {
  return {};
}

}  // namespace app
