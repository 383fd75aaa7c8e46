#include "app/workspace_mode/commands.hpp"

namespace app::workspace_mode {

namespace {

constexpr Declared kCommands[] = {
    // this account's own preferences
    declare<commands::conv_set_prefs>("conv_set_prefs"),
    // workspace mode: a text with mentions, a thread and a reply
    declare<commands::send_rich>("send_rich", Mode::task, Intake::in_order),
    declare<commands::thread_messages>("thread_messages"),
    declare<commands::pinned_messages>("pinned_messages"),
    declare<commands::pin>("pin"),
    declare<commands::ws_prefs>("ws_prefs"),
    declare<commands::ws_set_prefs>("ws_set_prefs"),
    // workspace mode: automated systems, their task requests and task trees
    declare<commands::grant_system>("grant_system"),
    declare<commands::revoke_system>("revoke_system"),
    declare<commands::answer_request>("answer_request"),
    declare<commands::task_tree>("task_tree"),
    // workspace mode: channels outside workspaces, titles and topics, archive and removal
    declare<commands::channel_create>("channel_create"),
    declare<commands::conv_rename>("conv_rename"),
    declare<commands::conv_set_topic>("conv_set_topic"),
    declare<commands::conv_set_archived>("conv_set_archived"),
    declare<commands::remove_members>("remove_members"),
};

}  // namespace

std::span<const Declared> page_commands() {
  return kCommands;
}

}  // namespace app::workspace_mode
