// The page commands of the account's life on this computer, the reads over the stored conversations, who
// is in a conversation and what is sent and read there, and the backup: their argument records and bodies,
// by the file that holds them, and their table for the catalogue. A body gets its record already read; how
// it runs follows from what else it takes: nothing (alone), the session (its client operations lock for
// themselves) or `Locked` (the session with the client-state lock held). It answers its result or the
// failure.
#pragma once

#include <cstdint>
#include <functional>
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

/* ---------- session.cpp: the account lifecycle of this computer ---------- */

// Restores a saved session when none is installed; this device's account and the server in use.
[[nodiscard]] Result<StatusInfo> status(const Call&, NoArgs&);

struct SignInArgs {
  std::string home, username;
  Secret password;
  std::string label;
  static constexpr auto keys() {
    return std::tuple{key("home", &SignInArgs::home), key("username", &SignInArgs::username),
                      key("password", &SignInArgs::password), key("label", &SignInArgs::label)};
  }
};
// The home's sign-in and the device's enrolment.
[[nodiscard]] Result<Null> sign_in(const Call&, SignInArgs&);
// Unregisters the device and removes its local files and vault key; marked first, so a sign-out
// the end of the program cuts short is finished at the next start. Without a session, a state that
// could not be opened is kept aside (kept.hpp), never erased.
[[nodiscard]] Result<Null> sign_out(const Call&, NoArgs&);
// The device's state moved aside with its date, never deleted: the way out of a state that cannot
// be used. A signed-in device signs out first (the server told it is gone), its state kept.
[[nodiscard]] Result<KeptAside> keep_aside(const Call&, NoArgs&);

/* ---------- conversations.cpp: reads over the stored conversations ---------- */

[[nodiscard]] Result<std::vector<zolt_client::ConversationInfo>> conversations(const Call&, Session&,
                                                                               NoArgs&);
// What the person is told while a change of the conversation's members this device made waits for
// the server's answer ("Adding carol@zolt.test… this finishes when the server answers"); null when
// none waits.
[[nodiscard]] Result<std::optional<std::string>> conversation_waiting(const Call&, Session&,
                                                                      ConversationArgs&);
// With `ids`, only the messages of those ids, in the order asked, each once; an id the chat no
// longer holds is left out (the page patches what an event names without reading the whole chat).
// With `before` (a message id) or `limit` (1 to 500, 50 when only `before` is given), one page:
// the newest `limit` messages stored before the first message with id `before` (the newest of
// the chat without it), in stored order like the whole chat; "not found" when the chat holds no
// message with id `before`. Without any of them, the whole chat.
struct MessagesArgs {
  std::string conversation;
  std::optional<std::vector<std::string>> ids;
  std::optional<std::string> before;
  std::optional<std::uint64_t> limit;
  // The newer page from this message: the nearest `limit` after it (with nothing else but `limit`).
  std::optional<std::string> after;
  // This message with a page on each side, `limit` at most: (limit - 1) / 2 before it, then it and
  // what follows it, stopping before `before` when given: what a jump to a message not drawn reads.
  std::optional<std::string> around;
  // True: the system lines alone, with `before` and `limit` as above (every one without either).
  std::optional<bool> system;
  // The messages outside a thread whose body starts with this text (not empty), and the messages in
  // their threads, in stored order; with nothing else asked.
  std::optional<std::string> starts_with;
  static constexpr auto keys() {
    return std::tuple{key("conversation", &MessagesArgs::conversation),
                      key("ids", &MessagesArgs::ids),
                      key("before", &MessagesArgs::before),
                      key("after", &MessagesArgs::after),
                      key("limit", &MessagesArgs::limit),
                      key("around", &MessagesArgs::around),
                      key("system", &MessagesArgs::system),
                      key("starts_with", &MessagesArgs::starts_with)};
  }
  std::optional<std::string> check();
};
inline constexpr std::size_t kPageDefault = 50;
inline constexpr std::size_t kPageMax = 500;
[[nodiscard]] Result<zolt_client::Message::List> messages(const Call&, Session&, MessagesArgs&);
Result<std::vector<zolt_client::Contact>> contacts(const Call&, Session&, NoArgs&);
[[nodiscard]] Result<std::vector<rich::OutboxView>> outbox_list(const Call&, Session&, NoArgs&);

struct SetVerifiedArgs {
  std::string account;
  bool verified = false;
  static constexpr auto keys() {
    return std::tuple{key("account", &SetVerifiedArgs::account), key("verified", &SetVerifiedArgs::verified)};
  }
};
[[nodiscard]] Result<Null> set_verified(const Call&, Locked&, SetVerifiedArgs&);
// Takes the lock itself: what it releases reaches the page after the lock is released.
[[nodiscard]] Result<Null> accept_key_change(const Call&, Session&, AccountArgs&);
Result<Null> refuse_key_change(const Call&, Locked&, AccountArgs&);
[[nodiscard]] Result<std::string> safety_number(const Call&, Locked&, AccountArgs&);
Result<SafetyCode> safety_code(const Call&, Locked&, AccountArgs&);
[[nodiscard]] Result<std::vector<ActivityItem>> activity(const Call&, Session&, NoArgs&);

struct SearchArgs {
  std::string query;
  std::optional<std::string> conversation;
  static constexpr auto keys() {
    return std::tuple{key("query", &SearchArgs::query), key("conversation", &SearchArgs::conversation)};
  }
};
// A short query is answered before any session is asked for. While the search index of an upgraded
// database is being filled, the hits it holds with the line that says so (`SearchAnswer`).
[[nodiscard]] Result<SearchAnswer> search_messages(const Call&, SearchArgs&);

/* ---------- membership.cpp: who is in a conversation, what is sent and read there ---------- */

[[nodiscard]] Result<Null> leave(const Call&, Locked&, ConversationArgs&);
Result<Null> mark_read(const Call&, Session&, ConversationArgs&);

struct SendTextArgs {
  std::string conversation, text;
  static constexpr auto keys() {
    return std::tuple{key("conversation", &SendTextArgs::conversation), key("text", &SendTextArgs::text)};
  }
};
[[nodiscard]] Result<zolt_client::Message> send_text(const Call&, Session&, SendTextArgs&);
// The one body of `send_text` and `send_message` (a reply): kept before the next text is taken in;
// what still waits in the conversation goes first. Queued is a failure for the page, though the
// outbox keeps the text and sends it later.
[[nodiscard]] Result<zolt_client::Message> send_typed(const Call&, Session&, std::string conversation,
                                                      std::string text, std::optional<std::string> reply_to);
// Where a send tells what the outbox gave up on in the conversation, as the outbox's worker tells it.
std::function<void(std::vector<zolt_client::ClientEvent>)> page_events(const Call&);

struct SetDisappearingArgs {
  std::string conversation;
  std::optional<std::uint64_t> ttl;
  static constexpr auto keys() {
    return std::tuple{key("conversation", &SetDisappearingArgs::conversation),
                      key("ttl", &SetDisappearingArgs::ttl)};
  }
};
[[nodiscard]] Result<Null> set_disappearing(const Call&, Session&, SetDisappearingArgs&);

struct StartConversationArgs {
  std::vector<std::string> accounts;
  std::string title;
  static constexpr auto keys() {
    return std::tuple{key("accounts", &StartConversationArgs::accounts),
                      key("title", &StartConversationArgs::title)};
  }
  // A title as a rename takes one (or none, for the members' names).
  std::optional<std::string> check();
};
// The new conversation's id; one whose Welcome waits for the server's answer says so in its
// `pending` line, and the same start asked again meanwhile answers that conversation.
[[nodiscard]] Result<std::string> start_conversation(const Call&, Locked&, StartConversationArgs&);

struct AddMembersArgs {
  std::string conversation;
  std::vector<std::string> accounts;
  static constexpr auto keys() {
    return std::tuple{key("conversation", &AddMembersArgs::conversation),
                      key("accounts", &AddMembersArgs::accounts)};
  }
};
// Null once the people are in; what the person is told while the commit that adds them waits for
// the server's answer.
[[nodiscard]] Result<std::optional<Waiting>> add_members(const Call&, Locked&, AddMembersArgs&);

/* ---------- lib/backup.cpp: the encrypted backup and its recovery phrase ---------- */
struct PhraseArgs {
  Secret phrase;
  static constexpr auto keys() { return std::tuple{key("phrase", &PhraseArgs::phrase)}; }
};
// The words of a checked phrase, answered as a JSON array; wiped when the value goes.
struct CheckedWords {
  std::vector<std::string> words;
  CheckedWords() = default;
  CheckedWords(CheckedWords&&) noexcept = default;
  CheckedWords& operator=(CheckedWords&&) noexcept = default;
  ~CheckedWords();
  void serialize(std::string& out) const;
};
// The 24 list words of a typed phrase, before any session.
[[nodiscard]] Result<CheckedWords> backup_check_phrase(const Call&, PhraseArgs&);
struct PrefixArgs {
  std::string prefix;
  static constexpr auto keys() { return std::tuple{key("prefix", &PrefixArgs::prefix)}; }
};
[[nodiscard]] Result<std::vector<std::string>> backup_word_suggestions(const Call&, PrefixArgs&);
struct MailArgs {
  std::string to;
  static constexpr auto keys() { return std::tuple{key("to", &MailArgs::to)}; }
};
// The recovery sheet handed to the desktop's mail program; the client-state lock only for the
// phrase's copy.
[[nodiscard]] Result<Null> backup_email(const Call&, Session&, MailArgs&);
Result<RecoveryWords> backup_enable(const Call&, Session&, NoArgs&);
[[nodiscard]] Result<RecoveryWords> backup_new_phrase(const Call&, Session&, NoArgs&);
Result<BackupStatus> backup_now(const Call&, Session&, NoArgs&);
// The history of the account's backup on this fresh device; the phrase goes on here.
[[nodiscard]] Result<RestoreSummary> backup_restore(const Call&, Locked&, PhraseArgs&);
Result<BackupStatus> backup_status(const Call&, Session&, NoArgs&);
// The stored phrase, or null; the lock only for its copy.
[[nodiscard]] Result<std::optional<RecoveryWords>> backup_phrase(const Call&, Session&, NoArgs&);
Result<Null> backup_forget_phrase(const Call&, Locked&, NoArgs&);
[[nodiscard]] Result<Null> backup_disable(const Call&, Session&, NoArgs&);

}  // namespace app::commands

namespace app::lib {

// These commands as the catalogue lists them.
std::span<const Declared> page_commands();

}  // namespace app::lib
