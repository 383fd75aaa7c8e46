#include "app/calls/commands.hpp"

namespace app::calls {

namespace {

constexpr Declared kCommands[] = {
    // calls: the list and media keys, placing, answering, declining, hanging up and ring expiry
    // (each takes the client-state lock itself); the call screen's small synchronous commands
    declare<calls::calls>("calls"),
    declare<calls::call_keys>("call_keys"),
    declare<calls::call_start>("call_start"),
    declare<calls::call_accept>("call_accept"),
    declare<calls::call_decline>("call_decline"),
    declare<calls::call_hangup>("call_hangup"),
    declare<calls::calls_tick>("calls_tick"),
    declare<calls::call_start_window>("call_start_window"),
    declare<calls::call_accept_window>("call_accept_window"),
    declare<calls::call_engine>("call_engine", Mode::main_thread),
    declare<calls::call_debug>("call_debug", Mode::main_thread),
    declare<calls::call_report_stats>("call_report_stats", Mode::main_thread),
    declare<calls::call_report_support>("call_report_support", Mode::main_thread),
    declare<calls::call_take_pending>("call_take_pending", Mode::main_thread),
    declare<calls::call_audio_session>("call_audio_session", Mode::main_thread),
};

}  // namespace

std::span<const Declared> page_commands() {
  return kCommands;
}

}  // namespace app::calls
