#include "app/linking/commands.hpp"

namespace app::linking {

namespace {

constexpr Declared kCommands[] = {
    // device linking (the offer, confirmation and cancel set the fast-poll deadline once the
    // client-state lock is released)
    declare<commands::link_offer>("link_offer"),
    declare<commands::link_poll>("link_poll"),
    declare<commands::link_confirm>("link_confirm"),
    declare<commands::link_cancel>("link_cancel"),
    declare<commands::link_accept>("link_accept"),
    declare<commands::link_finish>("link_finish"),
    // the account's other devices, for a new device that may have one to link to
    declare<commands::link_devices>("link_devices"),
};

}  // namespace

std::span<const Declared> page_commands() {
  return kCommands;
}

}  // namespace app::linking
