#include "app/push/commands.hpp"

namespace app::push {

namespace {

constexpr Declared kCommands[] = {
    // push registration: the status, the server's registration, a phone's choices
    declare<commands::push_status>("push_status"),
    declare<commands::register_push>("register_push"),
    declare<commands::unregister_push>("unregister_push"),
    declare<commands::push_select>("push_select"),
    declare<commands::push_notifications>("push_notifications"),
};

}  // namespace

std::span<const Declared> page_commands() {
  return kCommands;
}

}  // namespace app::push
