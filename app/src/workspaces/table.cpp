#include "app/workspaces/commands.hpp"

namespace app::workspaces {

namespace {

constexpr Declared kCommands[] = {
    // workspaces: listing, creation, membership, channels, roles, settings and audit
    declare<commands::teams>("teams"),
    declare<commands::team>("team"),
    declare<commands::team_create>("team_create"),
    declare<commands::team_invite>("team_invite"),
    declare<commands::team_invite_as>("team_invite_as"),
    declare<commands::team_remove>("team_remove"),
    declare<commands::team_rename>("team_rename"),
    declare<commands::team_leave>("team_leave"),
    declare<commands::team_channel_create>("team_channel_create"),
    declare<commands::team_channel_join>("team_channel_join"),
    declare<commands::team_set_role>("team_set_role"),
    declare<commands::team_transfer>("team_transfer"),
    declare<commands::team_ban>("team_ban"),
    declare<commands::team_set_settings>("team_set_settings"),
    declare<commands::team_set_icon>("team_set_icon"),
    declare<commands::channel_set_public>("channel_set_public"),
    declare<commands::channel_set_posting>("channel_set_posting"),
    declare<commands::channel_set_admin>("channel_set_admin"),
    declare<commands::team_audit>("team_audit"),
    // the people of a workspace: roster, profiles, user groups and presence
    declare<commands::team_members>("team_members"),
    declare<commands::team_set_profile>("team_set_profile"),
    declare<commands::team_set_status>("team_set_status"),
    declare<commands::team_set_group>("team_set_group"),
    declare<commands::presence_set>("presence_set"),
    declare<commands::presence_sharing>("presence_sharing"),
    declare<commands::presence_set_sharing>("presence_set_sharing"),
    // asking to join a workspace through a member, and deciding
    declare<commands::team_ask>("team_ask"),
    declare<commands::team_my_asks>("team_my_asks"),
    declare<commands::team_asks>("team_asks"),
    declare<commands::team_ask_decide>("team_ask_decide"),
    // bookmarks, the later list, a conversation's files and the own threads
    declare<commands::bookmarks>("bookmarks"),
    declare<commands::bookmark_add>("bookmark_add"),
    declare<commands::bookmark_remove>("bookmark_remove"),
    declare<commands::remind_me>("remind_me"),
    declare<commands::later_list>("later_list"),
    declare<commands::reminder_cancel>("reminder_cancel"),
    declare<commands::schedule_message>("schedule_message"),
    declare<commands::scheduled_cancel>("scheduled_cancel"),
    declare<commands::conversation_files>("conversation_files"),
    declare<commands::my_threads>("my_threads"),
    // a message changed or deleted for everyone
    declare<commands::message_edit>("message_edit"),
    declare<commands::message_delete>("message_delete"),
};

}  // namespace

std::span<const Declared> page_commands() {
  return kCommands;
}

}  // namespace app::workspaces
