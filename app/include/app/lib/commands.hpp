// The page commands' argument records and bodies, by the file that holds them; catalogue.cpp names
// each and says how it runs. A body gets its record already read, and, unless it runs alone, the
// session; it answers its result or the error text.
#pragma once

#include <cstdint>
#include <jsonrec/generic.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app/lib/catalogue.hpp"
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

// Records shared by several commands.
struct ConversationArgs {
  std::string conversation;
  static constexpr auto keys() { return std::tuple{key("conversation", &ConversationArgs::conversation)}; }
};
struct AccountArgs {
  std::string account;
  static constexpr auto keys() { return std::tuple{key("account", &AccountArgs::account)}; }
};

/* ---------- session.cpp: the account lifecycle of this computer ---------- */

// Restores a saved session when none is installed; this device's account and the server in use.
Result<StatusInfo> status(const Call&, NoArgs&);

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
Result<Null> sign_in(const Call&, SignInArgs&);
// Unregisters the device and removes its local files and vault key.
Result<Null> sign_out(const Call&, NoArgs&);

/* ---------- conversations.cpp: reads over the stored conversations ---------- */

Result<std::vector<zolt_client::ConversationInfo>> conversations(const Call&, Session&, NoArgs&);
// With `ids`, only the messages of those ids, in the order asked, each once; an id the chat no
// longer holds is left out (the page patches what an event names without reading the whole chat).
struct MessagesArgs {
  std::string conversation;
  std::optional<std::vector<std::string>> ids;
  static constexpr auto keys() {
    return std::tuple{key("conversation", &MessagesArgs::conversation), key("ids", &MessagesArgs::ids)};
  }
};
Result<zolt_client::Message::List> messages(const Call&, Session&, MessagesArgs&);
Result<std::vector<zolt_client::Contact>> contacts(const Call&, Session&, NoArgs&);
Result<std::vector<rich::OutboxView>> outbox_list(const Call&, Session&, NoArgs&);

struct SetVerifiedArgs {
  std::string account;
  bool verified = false;
  static constexpr auto keys() {
    return std::tuple{key("account", &SetVerifiedArgs::account), key("verified", &SetVerifiedArgs::verified)};
  }
};
Result<Null> set_verified(const Call&, Locked&, SetVerifiedArgs&);
// Takes the lock itself: what it releases reaches the page after the lock is released.
Result<Null> accept_key_change(const Call&, Session&, AccountArgs&);
Result<Null> refuse_key_change(const Call&, Locked&, AccountArgs&);
Result<std::string> safety_number(const Call&, Locked&, AccountArgs&);
Result<SafetyCode> safety_code(const Call&, Locked&, AccountArgs&);
Result<std::vector<ActivityItem>> activity(const Call&, Session&, NoArgs&);

struct SearchArgs {
  std::string query;
  std::optional<std::string> conversation;
  static constexpr auto keys() {
    return std::tuple{key("query", &SearchArgs::query), key("conversation", &SearchArgs::conversation)};
  }
};
// A short query is answered before any session is asked for.
Result<std::vector<SearchHit>> search_messages(const Call&, SearchArgs&);

/* ---------- membership.cpp: who is in a conversation, what is sent and read there ---------- */

Result<Null> leave(const Call&, Locked&, ConversationArgs&);
Result<Null> mark_read(const Call&, Session&, ConversationArgs&);

struct SendTextArgs {
  std::string conversation, text;
  static constexpr auto keys() {
    return std::tuple{key("conversation", &SendTextArgs::conversation), key("text", &SendTextArgs::text)};
  }
};
Result<zolt_client::Message> send_text(const Call&, Session&, SendTextArgs&);

struct SetDisappearingArgs {
  std::string conversation;
  std::optional<std::uint64_t> ttl;
  static constexpr auto keys() {
    return std::tuple{key("conversation", &SetDisappearingArgs::conversation),
                      key("ttl", &SetDisappearingArgs::ttl)};
  }
};
Result<Null> set_disappearing(const Call&, Session&, SetDisappearingArgs&);

struct StartConversationArgs {
  std::vector<std::string> accounts;
  std::string title;
  static constexpr auto keys() {
    return std::tuple{key("accounts", &StartConversationArgs::accounts),
                      key("title", &StartConversationArgs::title)};
  }
};
// The new conversation's id.
Result<std::string> start_conversation(const Call&, Locked&, StartConversationArgs&);

struct AddMembersArgs {
  std::string conversation;
  std::vector<std::string> accounts;
  static constexpr auto keys() {
    return std::tuple{key("conversation", &AddMembersArgs::conversation),
                      key("accounts", &AddMembersArgs::accounts)};
  }
};
Result<Null> add_members(const Call&, Locked&, AddMembersArgs&);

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
Result<Null> conv_set_prefs(const Call&, Locked&, ConvSetPrefsArgs&);

/* ---------- rich/gifs.cpp: the GIF panel, over the server's GIF service ---------- */

Result<zolt_client::net::GifService> gif_service(const Call&, Session&, NoArgs&);

struct GifSearchArgs {
  std::string q;
  std::optional<std::string> pos;  // the `next` of the page before
  static constexpr auto keys() {
    return std::tuple{key("q", &GifSearchArgs::q), key("pos", &GifSearchArgs::pos)};
  }
};
// Trending GIFs for a blank query; 24 results a page.
Result<zolt_client::net::GifPage> gif_search(const Call&, Session&, GifSearchArgs&);

struct GifSendArgs {
  std::string conversation;
  nlohmann::json sent;             // `item` as the page sent it
  zolt_client::net::GifItem item;  // read from it by `check`
  std::string tag;
  std::optional<std::string> reply_to;
  static constexpr auto keys() {
    return std::tuple{key("conversation", &GifSendArgs::conversation), key("item", &GifSendArgs::sent),
                      key("tag", &GifSendArgs::tag), key("replyTo", &GifSendArgs::reply_to)};
  }
  std::optional<std::string> check();
};
// Fetches the item's media (its mp4, else its gif) and sends it as a GIF attachment, with the
// upload's progress as "zolt://transfer" under `tag`.
Result<zolt_client::Message> gif_send(const Call&, Session&, GifSendArgs&);

/* ---------- rich/keep.cpp: receipt settings and saved messages, alike on all own devices ---------- */

struct ReceiptsSetArgs {
  bool delivered = false, read = false;
  static constexpr auto keys() {
    return std::tuple{key("delivered", &ReceiptsSetArgs::delivered), key("read", &ReceiptsSetArgs::read)};
  }
};
// The account's settings; the read marks go wherever reads are then off.
Result<Null> receipts_set(const Call&, Locked&, ReceiptsSetArgs&);

struct ConvReceiptsSetArgs {
  std::string conversation;
  std::optional<bool> delivered, read;  // null: the account's setting applies
  static constexpr auto keys() {
    return std::tuple{key("conversation", &ConvReceiptsSetArgs::conversation),
                      key("delivered", &ConvReceiptsSetArgs::delivered),
                      key("read", &ConvReceiptsSetArgs::read)};
  }
};
// One conversation's override; both null removes it.
Result<Null> conv_receipts_set(const Call&, Locked&, ConvReceiptsSetArgs&);

struct MessageSaveArgs {
  std::string conversation, id;
  static constexpr auto keys() {
    return std::tuple{key("conversation", &MessageSaveArgs::conversation), key("id", &MessageSaveArgs::id)};
  }
};
// Takes the lock itself: an attachment's file is downloaded without it before the copy is kept.
Result<Null> message_save(const Call&, Session&, MessageSaveArgs&);

struct MessageUnsaveArgs {
  std::string id;
  static constexpr auto keys() { return std::tuple{key("id", &MessageUnsaveArgs::id)}; }
};
Result<Null> message_unsave(const Call&, Locked&, MessageUnsaveArgs&);

/* ---------- linking/commands.cpp: device linking, on the device that has the account and on the new one
 * ---------- */

Result<LinkOfferView> link_offer(const Call&, Session&, NoArgs&);
Result<std::optional<LinkPoll>> link_poll(const Call&, Locked&, NoArgs&);

struct LinkConfirmArgs {
  std::string device, code;
  static constexpr auto keys() {
    return std::tuple{key("device", &LinkConfirmArgs::device), key("code", &LinkConfirmArgs::code)};
  }
};
Result<Null> link_confirm(const Call&, Session&, LinkConfirmArgs&);
Result<Null> link_cancel(const Call&, Session&, NoArgs&);

struct LinkAcceptArgs {
  std::string qr;
  static constexpr auto keys() { return std::tuple{key("qr", &LinkAcceptArgs::qr)}; }
};
Result<std::string> link_accept(const Call&, Locked&, LinkAcceptArgs&);
Result<LinkFinish> link_finish(const Call&, Locked&, NoArgs&);

/* ---------- rich/views.cpp: the outbox discard, saved-message and receipt views ---------- */

struct OutboxDiscardArgs {
  std::string id;
  static constexpr auto keys() { return std::tuple{key("id", &OutboxDiscardArgs::id)}; }
};
// Takes the lock itself; saves whether or not an item was there.
Result<Null> outbox_discard(const Call&, Session&, OutboxDiscardArgs&);
// Newest first, each attachment's key blanked.
Result<std::vector<zolt_client::SavedItem>> saved_list(const Call&, Session&, NoArgs&);
Result<zolt_client::ReceiptSettings> receipts_get(const Call&, Session&, NoArgs&);

/* ---------- rich/attachments.cpp: staged files, attachment sends, decrypted reads, saves and shares
 * ---------- */

// A JSON text answered as it is (a record or null).
struct JsonText {
  std::string text;
  void serialize(std::string& out) const { out = text; }
};

// The open-file dialog's choice staged: its StagedAttachment, or null when the person cancels.
Result<JsonText> attachment_pick(const Call&, NoArgs&);

struct StageBytesArgs {
  std::string name, mime, data;  // data: standard base64
  static constexpr auto keys() {
    return std::tuple{key("name", &StageBytesArgs::name), key("mime", &StageBytesArgs::mime),
                      key("data", &StageBytesArgs::data)};
  }
};
Result<rich::StagedAttachment> attachment_stage_bytes(const Call&, StageBytesArgs&);

struct StagedReadArgs {
  std::string token;
  std::uint64_t offset = 0, len = 0;
  static constexpr auto keys() {
    return std::tuple{key("token", &StagedReadArgs::token), key("offset", &StagedReadArgs::offset),
                      key("len", &StagedReadArgs::len)};
  }
};
// At most 4 MiB, as raw bytes.
Result<Binary> attachment_staged_read(const Call&, StagedReadArgs&);

struct TokenArgs {
  std::string token;
  static constexpr auto keys() { return std::tuple{key("token", &TokenArgs::token)}; }
};
Result<Null> attachment_unstage(const Call&, TokenArgs&);

struct AttachmentSendArgs {
  std::string conversation, token, tag;
  std::optional<std::string> caption, thumb;
  std::optional<std::uint32_t> w, h;
  std::optional<std::uint64_t> dur;
  std::optional<std::string> reply_to, note, wave;
  std::optional<bool> keep;  // true: the file stays staged for another send
  static constexpr auto keys() {
    using A = AttachmentSendArgs;
    return std::tuple{key("conversation", &A::conversation),
                      key("token", &A::token),
                      key("tag", &A::tag),
                      key("caption", &A::caption),
                      key("thumb", &A::thumb),
                      key("w", &A::w),
                      key("h", &A::h),
                      key("dur", &A::dur),
                      key("replyTo", &A::reply_to),
                      key("note", &A::note),
                      key("wave", &A::wave),
                      key("keep", &A::keep)};
  }
};
// Seals, queues and uploads the staged file (progress as "zolt://transfer" under `tag`); the token
// goes once the message is sent, unless `keep` asks for it to stay (a share to several
// conversations sends one file to each).
Result<zolt_client::Message> attachment_send(const Call&, Session&, AttachmentSendArgs&);

struct MessageRefArgs {
  std::string conversation, id;
  static constexpr auto keys() {
    return std::tuple{key("conversation", &MessageRefArgs::conversation), key("id", &MessageRefArgs::id)};
  }
};
// The attachment's file into the store, with its progress under "dl-{id}".
Result<Null> attachment_fetch(const Call&, Session&, MessageRefArgs&);

struct AttachmentReadArgs {
  std::string conversation, id;
  std::uint64_t offset = 0, len = 0;
  static constexpr auto keys() {
    return std::tuple{key("conversation", &AttachmentReadArgs::conversation),
                      key("id", &AttachmentReadArgs::id), key("offset", &AttachmentReadArgs::offset),
                      key("len", &AttachmentReadArgs::len)};
  }
};
// A decrypted window of at most 4 MiB, as raw bytes.
Result<Binary> attachment_read(const Call&, Session&, AttachmentReadArgs&);

struct SavedReadArgs {
  std::string id;
  std::uint64_t offset = 0, len = 0;
  static constexpr auto keys() {
    return std::tuple{key("id", &SavedReadArgs::id), key("offset", &SavedReadArgs::offset),
                      key("len", &SavedReadArgs::len)};
  }
};
Result<Binary> saved_attachment_read(const Call&, Session&, SavedReadArgs&);
// A URL under the page's own origin that serves the downloaded attachment's plaintext with range
// requests (rich/media.cpp), for a video element: of a conversation's message, or with `saved` of
// the saved message `id` (`conversation` then plays no part, as for saving).
struct MediaUrlArgs {
  std::string conversation, id;
  std::optional<bool> saved;
  static constexpr auto keys() {
    return std::tuple{key("conversation", &MediaUrlArgs::conversation), key("id", &MediaUrlArgs::id),
                      key("saved", &MediaUrlArgs::saved)};
  }
};
Result<std::string> attachment_media_url(const Call&, Session&, MediaUrlArgs&);

struct AttachmentOutArgs {
  std::string conversation, id;
  bool saved = false;
  std::string name, mime;  // mime: accepted, not used
  static constexpr auto keys() {
    using A = AttachmentOutArgs;
    return std::tuple{key("conversation", &A::conversation), key("id", &A::id), key("saved", &A::saved),
                      key("name", &A::name), key("mime", &A::mime)};
  }
};
// "Saved to {path}", or null when the dialog is cancelled. The chosen file is replaced only once
// the whole plaintext is written beside it.
Result<JsonText> attachment_save(const Call&, Session&, AttachmentOutArgs&);
// A decrypted copy handed to the system's Share UI: what it reports.
Result<std::string> attachment_share(const Call&, Session&, AttachmentOutArgs&);

// Removes the message on this device only, with its file when nothing else uses it.
Result<Null> delete_local(const Call&, Locked&, MessageRefArgs&);

/* ---------- rich/messaging.cpp: sending, reacting, forwarding and retrying the outbox ---------- */

struct SendMessageArgs {
  std::string conversation, text;
  std::optional<std::string> reply_to;
  static constexpr auto keys() {
    return std::tuple{key("conversation", &SendMessageArgs::conversation),
                      key("text", &SendMessageArgs::text), key("replyTo", &SendMessageArgs::reply_to)};
  }
};
// A text, optionally as a reply; a retryable failure keeps it in the outbox ("queued: {}").
Result<zolt_client::Message> send_message(const Call&, Session&, SendMessageArgs&);

struct ReactArgs {
  std::string conversation, id;
  std::optional<std::string> emoji;  // none takes the own reaction back
  static constexpr auto keys() {
    return std::tuple{key("conversation", &ReactArgs::conversation), key("id", &ReactArgs::id),
                      key("emoji", &ReactArgs::emoji)};
  }
};
// Applied here first, then told to the conversation; never queued.
Result<Null> react(const Call&, Locked&, ReactArgs&);

struct ForwardArgs {
  std::string conversation, id;
  std::vector<std::string> targets;
  static constexpr auto keys() {
    return std::tuple{key("conversation", &ForwardArgs::conversation), key("id", &ForwardArgs::id),
                      key("targets", &ForwardArgs::targets)};
  }
  // 1 to 32 targets, before any session is asked for.
  std::optional<std::string> check();
};
// The number of messages sent. Takes the lock itself, in short windows.
Result<std::uint64_t> forward(const Call&, Session&, ForwardArgs&);

struct OutboxRetryArgs {
  std::string id;
  static constexpr auto keys() { return std::tuple{key("id", &OutboxRetryArgs::id)}; }
};
// True when sent, false when it failed retryably again and stays queued.
Result<bool> outbox_retry(const Call&, Session&, OutboxRetryArgs&);

/* ---------- rich/avatars.cpp: profile pictures ---------- */

struct AvatarSetArgs {
  std::optional<std::string> data;       // standard base64; none removes the own picture
  std::optional<crypto::Bytes> picture;  // decoded by `check`
  static constexpr auto keys() { return std::tuple{key("data", &AvatarSetArgs::data)}; }
  // "bad data" before any session is asked for.
  std::optional<std::string> check();
};
Result<Null> avatar_set(const Call&, Session&, AvatarSetArgs&);
// The picture the home offered at sign-in, once (standard base64), else null.
Result<JsonText> avatar_home(const Call&, Locked&, NoArgs&);
// Account to data URL, in ascending account order.
Result<JsonText> avatars(const Call&, Session&, NoArgs&);

/* ---------- rich/desk.cpp: shared items, notes and GIF media ---------- */

// The shared item waiting for the page, once; null when none waits, and while nobody is signed
// in (it waits for the sign-in).
Result<JsonText> share_pending(const Call&, NoArgs&);

struct TextShareArgs {
  std::string text;
  static constexpr auto keys() { return std::tuple{key("text", &TextShareArgs::text)}; }
};
// No text share on this system: false.
Result<bool> text_share(const Call&, TextShareArgs&);
// Whether the system has a Share UI, so the page offers Share only where it can work.
Result<bool> share_ui_available(const Call&, NoArgs&);
// The files on the clipboard staged and waiting for the page as a share from "paste"; how many.
Result<std::uint64_t> clipboard_files(const Call&, NoArgs&);

// The page records notes itself, in the window.
Result<JsonText> note_capture(const Call&, NoArgs&);
struct NoteRecStartArgs {
  bool video = false;
  static constexpr auto keys() { return std::tuple{key("video", &NoteRecStartArgs::video)}; }
};
Result<Null> note_rec_start(const Call&, NoteRecStartArgs&);
struct NoteRecStopArgs {
  bool send = false;
  static constexpr auto keys() { return std::tuple{key("send", &NoteRecStopArgs::send)}; }
};
Result<Null> note_rec_stop(const Call&, NoteRecStopArgs&);

struct GifMediaArgs {
  std::string path;
  static constexpr auto keys() { return std::tuple{key("path", &GifMediaArgs::path)}; }
};
// A preview or media file of the GIF service, as raw bytes (at most 8 MiB).
Result<Binary> gif_media(const Call&, Session&, GifMediaArgs&);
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
Result<CheckedWords> backup_check_phrase(const Call&, PhraseArgs&);
struct PrefixArgs {
  std::string prefix;
  static constexpr auto keys() { return std::tuple{key("prefix", &PrefixArgs::prefix)}; }
};
Result<std::vector<std::string>> backup_word_suggestions(const Call&, PrefixArgs&);
struct MailArgs {
  std::string to;
  static constexpr auto keys() { return std::tuple{key("to", &MailArgs::to)}; }
};
// The recovery sheet handed to the desktop's mail program; the client-state lock only for the
// phrase's copy.
Result<Null> backup_email(const Call&, Session&, MailArgs&);
Result<RecoveryWords> backup_enable(const Call&, Session&, NoArgs&);
Result<RecoveryWords> backup_new_phrase(const Call&, Session&, NoArgs&);
Result<BackupStatus> backup_now(const Call&, Session&, NoArgs&);
// The history of the account's backup on this fresh device; the phrase goes on here.
Result<RestoreSummary> backup_restore(const Call&, Locked&, PhraseArgs&);
Result<BackupStatus> backup_status(const Call&, Session&, NoArgs&);
// The stored phrase, or null; the lock only for its copy.
Result<std::optional<RecoveryWords>> backup_phrase(const Call&, Session&, NoArgs&);
Result<Null> backup_forget_phrase(const Call&, Locked&, NoArgs&);
Result<Null> backup_disable(const Call&, Session&, NoArgs&);
/* ---------- workspaces/: workspaces, their members, channels, roles, settings and audit ---------- */

struct TeamArgs {
  std::string team;
  static constexpr auto keys() { return std::tuple{key("team", &TeamArgs::team)}; }
};
// Every active workspace, by lower-cased name, then id.
Result<std::vector<zolt_client::team::TeamInfo>> teams(const Call&, Session&, NoArgs&);
// One workspace; null when the id names no active workspace.
Result<std::optional<zolt_client::team::TeamInfo>> team(const Call&, Session&, TeamArgs&);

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
Result<zolt_client::team::TeamInfo> team_create(const Call&, Session&, TeamCreateArgs&);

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
Result<Null> team_invite(const Call&, Session&, TeamAccountsArgs&);
Result<Null> team_invite_as(const Call&, Session&, TeamInviteAsArgs&);
Result<Null> team_remove(const Call&, Session&, TeamRemoveArgs&);

struct TeamRenameArgs {
  std::string team, name;
  std::optional<std::string> topic;  // none keeps the topic, "" clears it
  static constexpr auto keys() {
    return std::tuple{key("team", &TeamRenameArgs::team), key("name", &TeamRenameArgs::name),
                      key("topic", &TeamRenameArgs::topic)};
  }
  std::optional<std::string> check();
};
Result<Null> team_rename(const Call&, Session&, TeamRenameArgs&);

struct TeamLeaveArgs {
  std::string team;
  bool leave_channels = false;
  static constexpr auto keys() {
    return std::tuple{key("team", &TeamLeaveArgs::team),
                      key("leaveChannels", &TeamLeaveArgs::leave_channels)};
  }
};
// Takes the lock itself: each conversation left holds it on its own.
Result<Null> team_leave(const Call&, Session&, TeamLeaveArgs&);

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
Result<std::string> team_channel_create(const Call&, Session&, TeamChannelCreateArgs&);

struct TeamChannelJoinArgs {
  std::string team, channel;
  static constexpr auto keys() {
    return std::tuple{key("team", &TeamChannelJoinArgs::team), key("channel", &TeamChannelJoinArgs::channel)};
  }
};
// Asks the workspace's group to let this account into a public channel; pending until added.
Result<Null> team_channel_join(const Call&, Locked&, TeamChannelJoinArgs&);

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
Result<Null> team_set_role(const Call&, Session&, TeamSetRoleArgs&);
Result<Null> team_transfer(const Call&, Session&, TeamTransferArgs&);
// A ban that takes effect also removes the account from the workspace.
Result<Null> team_ban(const Call&, Session&, TeamBanArgs&);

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
Result<Null> team_set_settings(const Call&, Session&, TeamSetSettingsArgs&);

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
Result<Null> team_set_icon(const Call&, Session&, TeamSetIconArgs&);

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
Result<Null> channel_set_public(const Call&, Session&, ChannelSetPublicArgs&);
Result<Null> channel_set_posting(const Call&, Session&, ChannelSetPostingArgs&);
Result<Null> channel_set_admin(const Call&, Session&, ChannelSetAdminArgs&);

// The signed log told in words with the device's own entries, by time; for owners and admins.
Result<std::vector<zolt_client::AuditEntry>> team_audit(const Call&, Locked&, TeamArgs&);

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
Result<std::vector<zolt_client::team::TeamMember>> team_members(const Call&, Session&, TeamMembersArgs&);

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
Result<Null> team_set_profile(const Call&, Locked&, TeamSetProfileArgs&);

struct TeamSetStatusArgs {
  std::string team, emoji, text;
  std::optional<std::uint64_t> until;
  static constexpr auto keys() {
    return std::tuple{key("team", &TeamSetStatusArgs::team), key("emoji", &TeamSetStatusArgs::emoji),
                      key("text", &TeamSetStatusArgs::text), key("until", &TeamSetStatusArgs::until)};
  }
};
// Only the status of the stored profile, changed and published in one hold of the lock.
Result<Null> team_set_status(const Call&, Locked&, TeamSetStatusArgs&);

struct TeamSetGroupArgs {
  std::string team, handle;
  std::vector<std::string> members;
  static constexpr auto keys() {
    return std::tuple{key("team", &TeamSetGroupArgs::team), key("handle", &TeamSetGroupArgs::handle),
                      key("members", &TeamSetGroupArgs::members)};
  }
};
// An empty member list deletes the group.
Result<Null> team_set_group(const Call&, Session&, TeamSetGroupArgs&);

struct PresenceSetArgs {
  zolt_client::Presence state = zolt_client::Presence::offline;
  static constexpr auto keys() { return std::tuple{key("state", &PresenceSetArgs::state)}; }
};
struct PresenceSetSharingArgs {
  bool on = false;
  static constexpr auto keys() { return std::tuple{key("on", &PresenceSetSharingArgs::on)}; }
};
Result<Null> presence_set(const Call&, Locked&, PresenceSetArgs&);
Result<bool> presence_sharing(const Call&, Locked&, NoArgs&);
Result<Null> presence_set_sharing(const Call&, Locked&, PresenceSetSharingArgs&);

/* ---------- workspaces/asks.cpp: asking to join a workspace through a member, and deciding ---------- */

struct TeamAskArgs {
  std::string conversation, team, note;
  static constexpr auto keys() {
    return std::tuple{key("conversation", &TeamAskArgs::conversation), key("team", &TeamAskArgs::team),
                      key("note", &TeamAskArgs::note)};
  }
};
Result<Null> team_ask(const Call&, Locked&, TeamAskArgs&);
Result<std::vector<zolt_client::MyJoinRequest>> team_my_asks(const Call&, Locked&, NoArgs&);
// The open requests for those who may invite; an empty list for the others.
Result<std::vector<zolt_client::JoinRequest>> team_asks(const Call&, Locked&, TeamArgs&);

struct TeamAskDecideArgs {
  std::string team, account;
  bool approve = false;
  static constexpr auto keys() {
    return std::tuple{key("team", &TeamAskDecideArgs::team), key("account", &TeamAskDecideArgs::account),
                      key("approve", &TeamAskDecideArgs::approve)};
  }
};
// Takes the lock itself: the invitation locks on its own between the checks and the announcement.
Result<Null> team_ask_decide(const Call&, Session&, TeamAskDecideArgs&);

/* ---------- workspaces/finding.cpp: bookmarks, the later list, files and own threads ---------- */

// A reply already written as JSON by the record that holds it.
struct RawJson {
  std::string text;
  void serialize(std::string& out) const { out += text; }
};

// The shown bookmarks of a conversation, oldest change first.
Result<RawJson> bookmarks(const Call&, Locked&, ConversationArgs&);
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
Result<std::string> bookmark_add(const Call&, Locked&, BookmarkAddArgs&);
struct BookmarkRemoveArgs {
  std::string conversation, id;
  static constexpr auto keys() {
    return std::tuple{key("conversation", &BookmarkRemoveArgs::conversation),
                      key("id", &BookmarkRemoveArgs::id)};
  }
};
Result<Null> bookmark_remove(const Call&, Locked&, BookmarkRemoveArgs&);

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
Result<RawJson> remind_me(const Call&, Locked&, RemindMeArgs&);
// [reminders, scheduled messages], cancelled ones left out, each by `at`.
Result<RawJson> later_list(const Call&, Locked&, NoArgs&);
struct LaterIdArgs {
  std::string id;
  static constexpr auto keys() { return std::tuple{key("id", &LaterIdArgs::id)}; }
};
Result<Null> reminder_cancel(const Call&, Locked&, LaterIdArgs&);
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
Result<RawJson> schedule_message(const Call&, Locked&, ScheduleMessageArgs&);
Result<Null> scheduled_cancel(const Call&, Locked&, LaterIdArgs&);

// The conversation's files, newest first, each attachment's key blanked.
Result<zolt_client::Message::List> conversation_files(const Call&, Locked&, ConversationArgs&);
// The threads this account wrote in, most recently active first.
Result<std::vector<workspaces::ThreadView>> my_threads(const Call&, Locked&, NoArgs&);

/* ---------- workspaces/edits.cpp: a message changed or deleted for everyone ---------- */

struct MessageEditArgs {
  std::string conversation, message, text;
  static constexpr auto keys() {
    return std::tuple{key("conversation", &MessageEditArgs::conversation),
                      key("message", &MessageEditArgs::message), key("text", &MessageEditArgs::text)};
  }
};
// The edited message, its attachment's key blanked.
Result<zolt_client::Message> message_edit(const Call&, Locked&, MessageEditArgs&);
struct MessageDeleteArgs {
  std::string conversation, message;
  static constexpr auto keys() {
    return std::tuple{key("conversation", &MessageDeleteArgs::conversation),
                      key("message", &MessageDeleteArgs::message)};
  }
};
// The author's own, or anyone's for a moderator of a workspace channel.
Result<Null> message_delete(const Call&, Locked&, MessageDeleteArgs&);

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
Result<zolt_client::Message> send_rich(const Call&, Session&, SendRichArgs&);

/* ---------- workspace_mode/threads.cpp: one thread, the pinned messages, pinning ---------- */

struct ThreadMessagesArgs {
  std::string conversation, root;
  static constexpr auto keys() {
    return std::tuple{key("conversation", &ThreadMessagesArgs::conversation),
                      key("root", &ThreadMessagesArgs::root)};
  }
};
// The root, then its replies oldest first; attachment keys blanked.
Result<zolt_client::Message::List> thread_messages(const Call&, Locked&, ThreadMessagesArgs&);
// In pin order; attachment keys blanked.
Result<zolt_client::Message::List> pinned_messages(const Call&, Locked&, ConversationArgs&);
struct PinArgs {
  std::string conversation, message;
  bool on = false;
  static constexpr auto keys() {
    return std::tuple{key("conversation", &PinArgs::conversation), key("message", &PinArgs::message),
                      key("on", &PinArgs::on)};
  }
};
Result<Null> pin(const Call&, Locked&, PinArgs&);

/* ---------- workspace_mode/ws_prefs.cpp: the account's workspace-mode preferences ---------- */

Result<zolt_client::WorkspacePrefs> ws_prefs(const Call&, Session&, NoArgs&);
struct WsSetPrefsArgs {
  nlohmann::json sent;                // `prefs` as the page sent it
  zolt_client::WorkspacePrefs prefs;  // read from it by `check`
  static constexpr auto keys() { return std::tuple{key("prefs", &WsSetPrefsArgs::sent)}; }
  std::optional<std::string> check();
};
// What the page changed, applied onto the stored record: a grant the page's copy lacks stays.
Result<Null> ws_set_prefs(const Call&, Locked&, WsSetPrefsArgs&);
/* ---------- workspace_mode/systems.cpp: automated systems, their task requests and trees ---------- */

struct GrantSystemArgs {
  std::string account, label;
  static constexpr auto keys() {
    return std::tuple{key("account", &GrantSystemArgs::account), key("label", &GrantSystemArgs::label)};
  }
};
// Allows a verified contact without a pending key change to put task requests; renewing is allowed
// at the limit of 200.
Result<Null> grant_system(const Call&, Locked&, GrantSystemArgs&);
// Null also for an account that is no system (nothing saved then).
Result<Null> revoke_system(const Call&, Locked&, AccountArgs&);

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
Result<Null> answer_request(const Call&, Locked&, AnswerRequestArgs&);
// The conversation's last task tree with its tasks cleaned once more; null without one.
Result<std::optional<zolt_client::TaskTree>> task_tree(const Call&, Locked&, ConversationArgs&);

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
Result<std::string> channel_create(const Call&, Locked&, ChannelCreateArgs&);
struct ConvRenameArgs {
  std::string conversation, title;
  static constexpr auto keys() {
    return std::tuple{key("conversation", &ConvRenameArgs::conversation),
                      key("title", &ConvRenameArgs::title)};
  }
};
// A workspace's own conversation only by its admins, through its log.
Result<Null> conv_rename(const Call&, Locked&, ConvRenameArgs&);
struct ConvSetTopicArgs {
  std::string conversation, topic;
  static constexpr auto keys() {
    return std::tuple{key("conversation", &ConvSetTopicArgs::conversation),
                      key("topic", &ConvSetTopicArgs::topic)};
  }
};
// An empty topic clears it.
Result<Null> conv_set_topic(const Call&, Locked&, ConvSetTopicArgs&);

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
Result<Null> conv_set_archived(const Call&, Session&, ConvSetArchivedArgs&);
struct RemoveMembersArgs {
  std::string conversation;
  std::vector<std::string> accounts;
  static constexpr auto keys() {
    return std::tuple{key("conversation", &RemoveMembersArgs::conversation),
                      key("accounts", &RemoveMembersArgs::accounts)};
  }
  std::optional<std::string> check();
};
// Audited for the accounts that really left.
Result<Null> remove_members(const Call&, Locked&, RemoveMembersArgs&);

/* ---------- updates/commands.cpp: signed updates ---------- */

Result<updates::UpdateStatus> update_status(const Call&, NoArgs&);
// Runs one check when the gate lets it; never rejects (a failure is the failed state).
Result<updates::UpdateStatus> update_check(const Call&, NoArgs&);
// Installs a ready update now; rejects with the install's failure text.
Result<updates::UpdateStatus> update_apply(const Call&, NoArgs&);
// Leaves a ready update for the next exit.
Result<updates::UpdateStatus> update_later(const Call&, NoArgs&);

/* ---------- rec/commands.cpp: call recordings ---------- */

struct RecStartArgs {
  std::string call, mime;
  static constexpr auto keys() {
    return std::tuple{key("call", &RecStartArgs::call), key("mime", &RecStartArgs::mime)};
  }
};
// Tells the call first, then opens the encrypted file: {token, mime, events}.
Result<JsonText> call_rec_start(const Call&, RecStartArgs&);
// One piece of the media recorder's output, as raw bytes with the token in "x-rec-token".
Result<Null> call_rec_chunk(const Call&, NoArgs&);
struct RecTokenArgs {
  std::string token;
  static constexpr auto keys() { return std::tuple{key("token", &RecTokenArgs::token)}; }
};
// The recording's size in bytes.
Result<JsonText> call_rec_finish(const Call&, RecTokenArgs&);
// Never fails.
Result<Null> call_rec_cancel(const Call&, RecTokenArgs&);
struct RecSaveArgs {
  std::string token, name;
  static constexpr auto keys() {
    return std::tuple{key("token", &RecSaveArgs::token), key("name", &RecSaveArgs::name)};
  }
};
// "Saved to {}" with the chosen path, or null when the person cancels the dialog.
Result<JsonText> call_rec_save(const Call&, RecSaveArgs&);

/* ---------- vcam/commands.cpp: the virtual-camera setting ---------- */

// {supported, on, applied, sources}
Result<JsonText> calls_vcam(const Call&, NoArgs&);
struct SetVcamArgs {
  bool on = false, restart = false;
  static constexpr auto keys() {
    return std::tuple{key("on", &SetVcamArgs::on), key("restart", &SetVcamArgs::restart)};
  }
};
Result<JsonText> calls_set_vcam(const Call&, SetVcamArgs&);

/* ---------- push/commands.cpp: push registration ---------- */
// The push status; never fails.
Result<push::PushStatus> push_status(const Call&, NoArgs&);
struct RegisterPushArgs {
  std::string provider, target;
  static constexpr auto keys() {
    return std::tuple{key("provider", &RegisterPushArgs::provider), key("target", &RegisterPushArgs::target)};
  }
};
// Registers a push target ("fcm" or "unifiedpush", the target trimmed) with the server.
Result<Null> register_push(const Call&, RegisterPushArgs&);
// Drops this device's registration; the push state then waits.
Result<Null> unregister_push(const Call&, Session&, NoArgs&);
struct PushSelectArgs {
  std::string mode;
  static constexpr auto keys() { return std::tuple{key("mode", &PushSelectArgs::mode)}; }
};
// A phone's provider choice: always fails here.
Result<Null> push_select(const Call&, PushSelectArgs&);
struct PushNotificationsArgs {
  std::string action;
  static constexpr auto keys() { return std::tuple{key("action", &PushNotificationsArgs::action)}; }
};
// A phone's notification permission: always fails here.
Result<Null> push_notifications(const Call&, PushNotificationsArgs&);

}  // namespace app::commands
