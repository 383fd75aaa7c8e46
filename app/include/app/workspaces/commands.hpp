// The workspace commands: workspaces, their members, channels, roles, settings and audit, their people,
// asking to join, bookmarks, the later list, files and own threads, edits and deletions for everyone:
// their argument records and bodies, by the file that holds them, and their table for the catalogue. A
// body gets its record already read; how it runs follows from what else it takes: nothing (alone), the
// session (its client operations lock for themselves) or `Locked` (the session with the client-state lock
// held). It answers its result or the failure.
#pragma once

#include <cstdint>
#include <expected>
#include <jsonrec/generic.hpp>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "app/lib/catalogue.hpp"
#include "app/lib/command_args.hpp"
#include "app/lib/results.hpp"
#include "app/lib/status.hpp"
#include "app/push/records.hpp"
#include "app/rich/records.hpp"
#include "app/updates/records.hpp"
#include "app/workspaces/records.hpp"
#include "crypto/bytes.hpp"
#include "zolt_client/net/gif.hpp"
#include "zolt_client/records/message/conv_prefs.hpp"
#include "zolt_client/records/message/conversation.hpp"
#include "zolt_client/records/message/message.hpp"
#include "zolt_client/records/payload/presence.hpp"
#include "zolt_client/records/rich/receipts.hpp"
#include "zolt_client/records/team/asks.hpp"
#include "zolt_client/records/team/log_store.hpp"
#include "zolt_client/records/team/people.hpp"
#include "zolt_client/records/team/roles.hpp"
#include "zolt_client/records/team/settings.hpp"
#include "zolt_client/records/workspace/prefs.hpp"
#include "zolt_client/records/workspace/task_tree.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/team/view.hpp"

namespace app::commands {

/* ---------- workspaces/: workspaces, their members, channels, roles, settings and audit ---------- */

struct TeamArgs {
  std::string team;
  static constexpr auto keys() { return std::tuple{key("team", &TeamArgs::team)}; }
};
// Every active workspace, by lower-cased name, then id.
[[nodiscard]] Result<std::vector<zolt_client::team::TeamInfo>> teams(const Call&, Session&, NoArgs&);
// One workspace; null when the id names no active workspace.
[[nodiscard]] Result<std::optional<zolt_client::team::TeamInfo>> team(const Call&, Session&, TeamArgs&);

struct TeamCreateArgs {
  std::string name, topic;
  std::vector<std::string> accounts;
  static constexpr auto keys() {
    return std::tuple{key("name", &TeamCreateArgs::name), key("topic", &TeamCreateArgs::topic),
                      key("accounts", &TeamCreateArgs::accounts)};
  }
  std::optional<std::string> check();
};
// The workspace's group, its signed log, its "general" channel and the settings naming it; the
// new workspace's view. Takes the lock itself, step by step.
[[nodiscard]] Result<zolt_client::team::TeamInfo> team_create(const Call&, Session&, TeamCreateArgs&);

struct TeamAccountsArgs {
  std::string team;
  std::vector<std::string> accounts;
  static constexpr auto keys() {
    return std::tuple{key("team", &TeamAccountsArgs::team), key("accounts", &TeamAccountsArgs::accounts)};
  }
  // "add at least one person" once the accounts are collected and none is left.
  std::optional<std::string> check();
};
struct TeamInviteAsArgs {
  std::string team;
  std::vector<std::string> accounts;
  zolt_client::TeamRole role = zolt_client::TeamRole::member;
  static constexpr auto keys() {
    return std::tuple{key("team", &TeamInviteAsArgs::team), key("accounts", &TeamInviteAsArgs::accounts),
                      key("role", &TeamInviteAsArgs::role)};
  }
  std::optional<std::string> check();
};
struct TeamRemoveArgs {
  std::string team;
  std::vector<std::string> accounts;
  static constexpr auto keys() {
    return std::tuple{key("team", &TeamRemoveArgs::team), key("accounts", &TeamRemoveArgs::accounts)};
  }
  // "choose someone to remove"
  std::optional<std::string> check();
};
// Null once they are in; what the person is told while the commit that adds them waits for the
// server's answer (the rest of the invite follows once it is taken).
[[nodiscard]] Result<std::optional<Waiting>> team_invite(const Call&, Session&, TeamAccountsArgs&);
Result<std::optional<Waiting>> team_invite_as(const Call&, Session&, TeamInviteAsArgs&);
[[nodiscard]] Result<std::optional<Waiting>> team_remove(const Call&, Session&, TeamRemoveArgs&);

struct TeamRenameArgs {
  std::string team, name;
  std::optional<std::string> topic;  // none keeps the topic, "" clears it
  static constexpr auto keys() {
    return std::tuple{key("team", &TeamRenameArgs::team), key("name", &TeamRenameArgs::name),
                      key("topic", &TeamRenameArgs::topic)};
  }
  std::optional<std::string> check();
};
[[nodiscard]] Result<Null> team_rename(const Call&, Session&, TeamRenameArgs&);

struct TeamLeaveArgs {
  std::string team;
  bool leave_channels = false;
  static constexpr auto keys() {
    return std::tuple{key("team", &TeamLeaveArgs::team),
                      key("leaveChannels", &TeamLeaveArgs::leave_channels)};
  }
};
// Takes the lock itself: each conversation left holds it on its own.
[[nodiscard]] Result<Null> team_leave(const Call&, Session&, TeamLeaveArgs&);

struct TeamChannelCreateArgs {
  std::string team, name, topic;
  bool public_ = false;
  std::vector<std::string> accounts;
  static constexpr auto keys() {
    return std::tuple{key("team", &TeamChannelCreateArgs::team), key("name", &TeamChannelCreateArgs::name),
                      key("topic", &TeamChannelCreateArgs::topic),
                      key("public", &TeamChannelCreateArgs::public_),
                      key("accounts", &TeamChannelCreateArgs::accounts)};
  }
  std::optional<std::string> check();
};
// The new channel's id.
[[nodiscard]] Result<std::string> team_channel_create(const Call&, Session&, TeamChannelCreateArgs&);

struct TeamChannelJoinArgs {
  std::string team, channel;
  static constexpr auto keys() {
    return std::tuple{key("team", &TeamChannelJoinArgs::team), key("channel", &TeamChannelJoinArgs::channel)};
  }
};
// Asks the workspace's group to let this account into a public channel; pending until added.
[[nodiscard]] Result<Null> team_channel_join(const Call&, Locked&, TeamChannelJoinArgs&);

struct TeamSetRoleArgs {
  std::string team, account;
  zolt_client::TeamRole role = zolt_client::TeamRole::member;
  static constexpr auto keys() {
    return std::tuple{key("team", &TeamSetRoleArgs::team), key("account", &TeamSetRoleArgs::account),
                      key("role", &TeamSetRoleArgs::role)};
  }
};
struct TeamTransferArgs {
  std::string team, account;
  static constexpr auto keys() {
    return std::tuple{key("team", &TeamTransferArgs::team), key("account", &TeamTransferArgs::account)};
  }
};
struct TeamBanArgs {
  std::string team, account;
  bool on = false;
  static constexpr auto keys() {
    return std::tuple{key("team", &TeamBanArgs::team), key("account", &TeamBanArgs::account),
                      key("on", &TeamBanArgs::on)};
  }
};
[[nodiscard]] Result<Null> team_set_role(const Call&, Session&, TeamSetRoleArgs&);
Result<Null> team_transfer(const Call&, Session&, TeamTransferArgs&);
// A ban that takes effect also removes the account from the workspace.
[[nodiscard]] Result<std::optional<Waiting>> team_ban(const Call&, Session&, TeamBanArgs&);

struct TeamSetSettingsArgs {
  std::string team;
  nlohmann::json sent;                 // `settings` as the page sent it
  zolt_client::TeamSettings settings;  // read from it by `check`
  static constexpr auto keys() {
    return std::tuple{key("team", &TeamSetSettingsArgs::team), key("settings", &TeamSetSettingsArgs::sent)};
  }
  // Reads `settings` strictly: a field of the wrong type refuses the record rather than reading as
  // its default; every field may be missing.
  std::optional<std::string> check();
};
// Every setting but the icon, which stays as it is.
[[nodiscard]] Result<Null> team_set_settings(const Call&, Session&, TeamSetSettingsArgs&);

struct TeamSetIconArgs {
  std::string team;
  std::optional<std::string> data;  // base64 of the picture; none clears the icon
  crypto::Bytes picture;            // decoded by `check`
  static constexpr auto keys() {
    return std::tuple{key("team", &TeamSetIconArgs::team), key("data", &TeamSetIconArgs::data)};
  }
  // "that picture could not be read" for text that is not canonical base64.
  std::optional<std::string> check();
};
[[nodiscard]] Result<Null> team_set_icon(const Call&, Session&, TeamSetIconArgs&);

struct ChannelSetPublicArgs {
  std::string channel;
  bool public_ = false;
  static constexpr auto keys() {
    return std::tuple{key("channel", &ChannelSetPublicArgs::channel),
                      key("public", &ChannelSetPublicArgs::public_)};
  }
};
struct ChannelSetPostingArgs {
  std::string channel;
  zolt_client::Allowed posting = zolt_client::Allowed::everyone;
  static constexpr auto keys() {
    return std::tuple{key("channel", &ChannelSetPostingArgs::channel),
                      key("posting", &ChannelSetPostingArgs::posting)};
  }
};
struct ChannelSetAdminArgs {
  std::string channel, account;
  bool on = false;
  static constexpr auto keys() {
    return std::tuple{key("channel", &ChannelSetAdminArgs::channel),
                      key("account", &ChannelSetAdminArgs::account), key("on", &ChannelSetAdminArgs::on)};
  }
};
[[nodiscard]] Result<Null> channel_set_public(const Call&, Session&, ChannelSetPublicArgs&);
Result<Null> channel_set_posting(const Call&, Session&, ChannelSetPostingArgs&);
[[nodiscard]] Result<Null> channel_set_admin(const Call&, Session&, ChannelSetAdminArgs&);

// The signed log told in words with the device's own entries, by time; for owners and admins.
[[nodiscard]] Result<std::vector<zolt_client::AuditEntry>> team_audit(const Call&, Locked&, TeamArgs&);

/* ---------- workspaces/people.cpp: the people of a workspace, profiles, user groups, presence ---------- */

struct TeamMembersArgs {
  std::string team;
  std::optional<std::string> query;
  std::optional<zolt_client::TeamRole> role;
  static constexpr auto keys() {
    return std::tuple{key("team", &TeamMembersArgs::team), key("query", &TeamMembersArgs::query),
                      key("role", &TeamMembersArgs::role)};
  }
};
// Takes the lock itself for the roster; filtered and sorted after it is released.
[[nodiscard]] Result<std::vector<zolt_client::team::TeamMember>> team_members(const Call&, Session&,
                                                                              TeamMembersArgs&);

struct TeamSetProfileArgs {
  std::string team;
  nlohmann::json sent;                 // `profile` as the page sent it
  zolt_client::MemberProfile profile;  // read from it by `check`
  static constexpr auto keys() {
    return std::tuple{key("team", &TeamSetProfileArgs::team), key("profile", &TeamSetProfileArgs::sent)};
  }
  // Reads `profile` strictly; every field may be missing.
  std::optional<std::string> check();
};
[[nodiscard]] Result<Null> team_set_profile(const Call&, Locked&, TeamSetProfileArgs&);

struct TeamSetStatusArgs {
  std::string team, emoji, text;
  std::optional<std::uint64_t> until;
  static constexpr auto keys() {
    return std::tuple{key("team", &TeamSetStatusArgs::team), key("emoji", &TeamSetStatusArgs::emoji),
                      key("text", &TeamSetStatusArgs::text), key("until", &TeamSetStatusArgs::until)};
  }
};
// Only the status of the stored profile, changed and published in one hold of the lock.
[[nodiscard]] Result<Null> team_set_status(const Call&, Locked&, TeamSetStatusArgs&);

struct TeamSetGroupArgs {
  std::string team, handle;
  std::vector<std::string> members;
  static constexpr auto keys() {
    return std::tuple{key("team", &TeamSetGroupArgs::team), key("handle", &TeamSetGroupArgs::handle),
                      key("members", &TeamSetGroupArgs::members)};
  }
};
// An empty member list deletes the group.
[[nodiscard]] Result<Null> team_set_group(const Call&, Session&, TeamSetGroupArgs&);

struct PresenceSetArgs {
  zolt_client::Presence state = zolt_client::Presence::offline;
  static constexpr auto keys() { return std::tuple{key("state", &PresenceSetArgs::state)}; }
};
struct PresenceSetSharingArgs {
  bool on = false;
  static constexpr auto keys() { return std::tuple{key("on", &PresenceSetSharingArgs::on)}; }
};
[[nodiscard]] Result<Null> presence_set(const Call&, Locked&, PresenceSetArgs&);
Result<bool> presence_sharing(const Call&, Locked&, NoArgs&);
[[nodiscard]] Result<Null> presence_set_sharing(const Call&, Locked&, PresenceSetSharingArgs&);

/* ---------- workspaces/asks.cpp: asking to join a workspace through a member, and deciding ---------- */

struct TeamAskArgs {
  std::string conversation, team, note;
  static constexpr auto keys() {
    return std::tuple{key("conversation", &TeamAskArgs::conversation), key("team", &TeamAskArgs::team),
                      key("note", &TeamAskArgs::note)};
  }
};
[[nodiscard]] Result<Null> team_ask(const Call&, Locked&, TeamAskArgs&);
Result<std::vector<zolt_client::MyJoinRequest>> team_my_asks(const Call&, Locked&, NoArgs&);
// The open requests for those who may invite; an empty list for the others.
[[nodiscard]] Result<std::vector<zolt_client::JoinRequest>> team_asks(const Call&, Locked&, TeamArgs&);

struct TeamAskDecideArgs {
  std::string team, account;
  bool approve = false;
  static constexpr auto keys() {
    return std::tuple{key("team", &TeamAskDecideArgs::team), key("account", &TeamAskDecideArgs::account),
                      key("approve", &TeamAskDecideArgs::approve)};
  }
};
// Takes the lock itself: the invitation locks on its own between the checks and the announcement.
[[nodiscard]] Result<std::optional<Waiting>> team_ask_decide(const Call&, Session&, TeamAskDecideArgs&);

/* ---------- workspaces/finding.cpp: bookmarks, the later list, files and own threads ---------- */

// A reply already written as JSON by the record that holds it.
struct RawJson {
  std::string text;
  void serialize(std::string& out) const { out += text; }
};

// The shown bookmarks of a conversation, oldest change first.
[[nodiscard]] Result<RawJson> bookmarks(const Call&, Locked&, ConversationArgs&);
struct BookmarkAddArgs {
  std::string conversation, title;
  std::optional<std::string> url, message;
  static constexpr auto keys() {
    return std::tuple{key("conversation", &BookmarkAddArgs::conversation),
                      key("title", &BookmarkAddArgs::title), key("url", &BookmarkAddArgs::url),
                      key("message", &BookmarkAddArgs::message)};
  }
};
// The new bookmark's id.
[[nodiscard]] Result<std::string> bookmark_add(const Call&, Locked&, BookmarkAddArgs&);
struct BookmarkRemoveArgs {
  std::string conversation, id;
  static constexpr auto keys() {
    return std::tuple{key("conversation", &BookmarkRemoveArgs::conversation),
                      key("id", &BookmarkRemoveArgs::id)};
  }
};
[[nodiscard]] Result<Null> bookmark_remove(const Call&, Locked&, BookmarkRemoveArgs&);

struct RemindMeArgs {
  std::string conversation, message;
  std::uint64_t at = 0;
  std::string note;
  static constexpr auto keys() {
    return std::tuple{key("conversation", &RemindMeArgs::conversation),
                      key("message", &RemindMeArgs::message), key("at", &RemindMeArgs::at),
                      key("note", &RemindMeArgs::note)};
  }
};
// The new reminder.
[[nodiscard]] Result<RawJson> remind_me(const Call&, Locked&, RemindMeArgs&);
// [reminders, scheduled messages], cancelled ones left out, each by `at`.
[[nodiscard]] Result<RawJson> later_list(const Call&, Locked&, NoArgs&);
struct LaterIdArgs {
  std::string id;
  static constexpr auto keys() { return std::tuple{key("id", &LaterIdArgs::id)}; }
};
[[nodiscard]] Result<Null> reminder_cancel(const Call&, Locked&, LaterIdArgs&);
struct ScheduleMessageArgs {
  std::string conversation, text;
  std::optional<std::string> thread;
  std::uint64_t at = 0;
  static constexpr auto keys() {
    return std::tuple{key("conversation", &ScheduleMessageArgs::conversation),
                      key("text", &ScheduleMessageArgs::text), key("thread", &ScheduleMessageArgs::thread),
                      key("at", &ScheduleMessageArgs::at)};
  }
  // "write the message first"
  std::optional<std::string> check();
};
// The new scheduled message.
[[nodiscard]] Result<RawJson> schedule_message(const Call&, Locked&, ScheduleMessageArgs&);
Result<Null> scheduled_cancel(const Call&, Locked&, LaterIdArgs&);

// The conversation's files, newest first, each attachment's key blanked.
[[nodiscard]] Result<zolt_client::Message::List> conversation_files(const Call&, Locked&, ConversationArgs&);
// The threads this account wrote in, most recently active first.
[[nodiscard]] Result<std::vector<workspaces::ThreadView>> my_threads(const Call&, Locked&, NoArgs&);

/* ---------- workspaces/edits.cpp: a message changed or deleted for everyone ---------- */

struct MessageEditArgs {
  std::string conversation, message, text;
  static constexpr auto keys() {
    return std::tuple{key("conversation", &MessageEditArgs::conversation),
                      key("message", &MessageEditArgs::message), key("text", &MessageEditArgs::text)};
  }
};
// The edited message, its attachment's key blanked.
[[nodiscard]] Result<zolt_client::Message> message_edit(const Call&, Locked&, MessageEditArgs&);
struct MessageDeleteArgs {
  std::string conversation, message;
  static constexpr auto keys() {
    return std::tuple{key("conversation", &MessageDeleteArgs::conversation),
                      key("message", &MessageDeleteArgs::message)};
  }
};
// The author's own, or anyone's for a moderator of a workspace channel.
[[nodiscard]] Result<Null> message_delete(const Call&, Locked&, MessageDeleteArgs&);

}  // namespace app::commands

namespace app::workspaces {

// These commands as the catalogue lists them.
std::span<const Declared> page_commands();

// A change of members whose commit waits for the server's answer answers its line (`waiting`,
// "Adding carol@zolt.test… this finishes when the server answers"), and the sync loop is woken,
// so the next round sends the commit again; done, it answers null.
[[nodiscard]] Result<std::optional<Waiting>> waiting_answer(
    const Call& call, std::expected<std::optional<std::string>, zolt_client::Error> done);

// A removal's answer, as `waiting_answer`; the loop is woken too while a part of it is left to
// this device (a channel's commit refused for the moment, say), so its next round finishes it
// rather than one long poll later.
[[nodiscard]] Result<std::optional<Waiting>> removal_answer(
    const Call& call, Session& session, std::expected<std::optional<std::string>, zolt_client::Error> done);

}  // namespace app::workspaces
