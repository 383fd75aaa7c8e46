// The page commands of workspace mode: this account's own preferences, a text with mentions, threads and
// pins, the workspace-mode preferences, automated systems, channels outside workspaces, titles and topics,
// archive and member removal: their argument records and bodies, by the file that holds them, and their
// table for the catalogue. A body gets its record already read; how it runs follows from what else it
// takes: nothing (alone), the session (its client operations lock for themselves) or `Locked` (the session
// with the client-state lock held). It answers its result or the failure.
#pragma once

#include <cstdint>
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

/* ---------- workspace_mode/prefs.cpp: this account's own preferences ---------- */

struct ConvSetPrefsArgs {
  std::string conversation;
  nlohmann::json sent;           // `prefs` as the page sent it
  zolt_client::ConvPrefs prefs;  // read from it by `check`
  static constexpr auto keys() {
    return std::tuple{key("conversation", &ConvSetPrefsArgs::conversation),
                      key("prefs", &ConvSetPrefsArgs::sent)};
  }
  // Reads `prefs` strictly, before any session is asked for: the reader's message refuses it.
  std::optional<std::string> check();
};
// Replaces one conversation's preferences, stamped anew, and sends them to the account's other devices.
[[nodiscard]] Result<Null> conv_set_prefs(const Call&, Locked&, ConvSetPrefsArgs&);

/* ---------- workspace_mode/send.cpp: a text with mentions, a thread and a reply ---------- */

struct SendRichArgs {
  std::string conversation, text;
  std::optional<std::string> reply_to, thread;
  std::vector<std::string> mentions;
  static constexpr auto keys() {
    return std::tuple{key("conversation", &SendRichArgs::conversation), key("text", &SendRichArgs::text),
                      key("replyTo", &SendRichArgs::reply_to), key("thread", &SendRichArgs::thread),
                      key("mentions", &SendRichArgs::mentions)};
  }
};
// Takes the lock itself: once for the user groups named, once for the send. A retryable failure
// is queued with all its extras ("queued: {}").
[[nodiscard]] Result<zolt_client::Message> send_rich(const Call&, Session&, SendRichArgs&);

/* ---------- workspace_mode/threads.cpp: one thread, the pinned messages, pinning ---------- */

struct ThreadMessagesArgs {
  std::string conversation, root;
  static constexpr auto keys() {
    return std::tuple{key("conversation", &ThreadMessagesArgs::conversation),
                      key("root", &ThreadMessagesArgs::root)};
  }
};
// The root, then its replies oldest first; attachment keys blanked.
[[nodiscard]] Result<zolt_client::Message::List> thread_messages(const Call&, Locked&, ThreadMessagesArgs&);
// In pin order; attachment keys blanked.
[[nodiscard]] Result<zolt_client::Message::List> pinned_messages(const Call&, Locked&, ConversationArgs&);
struct PinArgs {
  std::string conversation, message;
  bool on = false;
  static constexpr auto keys() {
    return std::tuple{key("conversation", &PinArgs::conversation), key("message", &PinArgs::message),
                      key("on", &PinArgs::on)};
  }
};
[[nodiscard]] Result<Null> pin(const Call&, Locked&, PinArgs&);

/* ---------- workspace_mode/ws_prefs.cpp: the account's workspace-mode preferences ---------- */

[[nodiscard]] Result<zolt_client::WorkspacePrefs> ws_prefs(const Call&, Session&, NoArgs&);
struct WsSetPrefsArgs {
  nlohmann::json sent;                // `prefs` as the page sent it
  zolt_client::WorkspacePrefs prefs;  // read from it by `check`
  static constexpr auto keys() { return std::tuple{key("prefs", &WsSetPrefsArgs::sent)}; }
  std::optional<std::string> check();
};
// What the page changed, applied onto the stored record: a grant the page's copy lacks stays.
[[nodiscard]] Result<Null> ws_set_prefs(const Call&, Locked&, WsSetPrefsArgs&);
/* ---------- workspace_mode/systems.cpp: automated systems, their task requests and trees ---------- */

struct GrantSystemArgs {
  std::string account, label;
  static constexpr auto keys() {
    return std::tuple{key("account", &GrantSystemArgs::account), key("label", &GrantSystemArgs::label)};
  }
};
// Allows a verified contact without a pending key change to put task requests; renewing is allowed
// at the limit of 200.
[[nodiscard]] Result<Null> grant_system(const Call&, Locked&, GrantSystemArgs&);
// Null also for an account that is no system (nothing saved then).
[[nodiscard]] Result<Null> revoke_system(const Call&, Locked&, AccountArgs&);

struct AnswerRequestArgs {
  std::string conversation, request, option;  // `option`: the answer's key
  std::optional<std::string> note;
  static constexpr auto keys() {
    return std::tuple{key("conversation", &AnswerRequestArgs::conversation),
                      key("request", &AnswerRequestArgs::request), key("key", &AnswerRequestArgs::option),
                      key("note", &AnswerRequestArgs::note)};
  }
};
// Sends the answer into the conversation, then records it on the request.
[[nodiscard]] Result<Null> answer_request(const Call&, Locked&, AnswerRequestArgs&);
// The conversation's last task tree with its tasks cleaned once more; null without one.
[[nodiscard]] Result<std::optional<zolt_client::TaskTree>> task_tree(const Call&, Locked&, ConversationArgs&);

/* ---------- workspace_mode/naming.cpp: channels outside workspaces, titles and topics ---------- */

struct ChannelCreateArgs {
  std::vector<std::string> accounts;
  std::string name, topic;
  static constexpr auto keys() {
    return std::tuple{key("accounts", &ChannelCreateArgs::accounts), key("name", &ChannelCreateArgs::name),
                      key("topic", &ChannelCreateArgs::topic)};
  }
};
// The new channel's id.
[[nodiscard]] Result<std::string> channel_create(const Call&, Locked&, ChannelCreateArgs&);
struct ConvRenameArgs {
  std::string conversation, title;
  static constexpr auto keys() {
    return std::tuple{key("conversation", &ConvRenameArgs::conversation),
                      key("title", &ConvRenameArgs::title)};
  }
};
// A workspace's own conversation only by its admins, through its log.
[[nodiscard]] Result<Null> conv_rename(const Call&, Locked&, ConvRenameArgs&);
struct ConvSetTopicArgs {
  std::string conversation, topic;
  static constexpr auto keys() {
    return std::tuple{key("conversation", &ConvSetTopicArgs::conversation),
                      key("topic", &ConvSetTopicArgs::topic)};
  }
};
// An empty topic clears it.
[[nodiscard]] Result<Null> conv_set_topic(const Call&, Locked&, ConvSetTopicArgs&);

/* ---------- workspace_mode/archive.cpp: archive for everyone, member removal ---------- */

struct ConvSetArchivedArgs {
  std::string conversation;
  bool archived = false;
  static constexpr auto keys() {
    return std::tuple{key("conversation", &ConvSetArchivedArgs::conversation),
                      key("archived", &ConvSetArchivedArgs::archived)};
  }
};
// In a channel of a workspace with roles its admins' alone, and recorded in the log first.
[[nodiscard]] Result<Null> conv_set_archived(const Call&, Session&, ConvSetArchivedArgs&);
struct RemoveMembersArgs {
  std::string conversation;
  std::vector<std::string> accounts;
  static constexpr auto keys() {
    return std::tuple{key("conversation", &RemoveMembersArgs::conversation),
                      key("accounts", &RemoveMembersArgs::accounts)};
  }
  std::optional<std::string> check();
};
// Audited for the accounts that really left. Null once they are out; what the person is told while
// the commit that takes them out waits for the server's answer.
[[nodiscard]] Result<std::optional<Waiting>> remove_members(const Call&, Locked&, RemoveMembersArgs&);

}  // namespace app::commands

namespace app::workspace_mode {

// These commands as the catalogue lists them.
std::span<const Declared> page_commands();

}  // namespace app::workspace_mode
