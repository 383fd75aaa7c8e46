#include "app/vcam/commands.hpp"

namespace app::vcam {

namespace {

constexpr Declared kCommands[] = {
    // the virtual-camera setting, applied at the next start
    declare<commands::calls_vcam>("calls_vcam", Mode::main_thread),
    declare<commands::calls_set_vcam>("calls_set_vcam", Mode::main_thread),
};

}  // namespace

std::span<const Declared> page_commands() {
  return kCommands;
}

}  // namespace app::vcam
