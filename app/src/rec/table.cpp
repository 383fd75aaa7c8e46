#include "app/rec/commands.hpp"

namespace app::rec {

namespace {

constexpr Declared kCommands[] = {
    // call recordings: told to the call first, sealed as they arrive, saved where the person chooses
    declare<commands::call_rec_start>("call_rec_start"),
    declare<commands::call_rec_chunk>("call_rec_chunk", Mode::main_thread),
    declare<commands::call_rec_finish>("call_rec_finish"),
    declare<commands::call_rec_cancel>("call_rec_cancel"),
    declare<commands::call_rec_save>("call_rec_save"),
};

}  // namespace

std::span<const Declared> page_commands() {
  return kCommands;
}

}  // namespace app::rec
