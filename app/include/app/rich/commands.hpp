// The rich page's commands: the GIF panel, receipt settings and saved messages, the outbox, saved-message
// and receipt views, attachments, sending, reacting, forwarding, profile pictures, shared items and notes:
// their argument records and bodies, by the file that holds them, and their table for the catalogue. A
// body gets its record already read; how it runs follows from what else it takes: nothing (alone), the
// session (its client operations lock for themselves) or `Locked` (the session with the client-state lock
// held). It answers its result or the failure.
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

/* ---------- rich/gifs.cpp: the GIF panel, over the server's GIF service ---------- */

[[nodiscard]] Result<zolt_client::net::GifService> gif_service(const Call&, Session&, NoArgs&);

struct GifSearchArgs {
  std::string q;
  std::optional<std::string> pos;  // the `next` of the page before
  static constexpr auto keys() {
    return std::tuple{key("q", &GifSearchArgs::q), key("pos", &GifSearchArgs::pos)};
  }
};
// Trending GIFs for a blank query; 24 results a page.
[[nodiscard]] Result<zolt_client::net::GifPage> gif_search(const Call&, Session&, GifSearchArgs&);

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
[[nodiscard]] Result<zolt_client::Message> gif_send(const Call&, Session&, GifSendArgs&);

/* ---------- rich/keep.cpp: receipt settings and saved messages, alike on all own devices ---------- */

struct ReceiptsSetArgs {
  bool delivered = false, read = false;
  static constexpr auto keys() {
    return std::tuple{key("delivered", &ReceiptsSetArgs::delivered), key("read", &ReceiptsSetArgs::read)};
  }
};
// The account's settings; the read marks go wherever reads are then off.
[[nodiscard]] Result<Null> receipts_set(const Call&, Locked&, ReceiptsSetArgs&);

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
[[nodiscard]] Result<Null> conv_receipts_set(const Call&, Locked&, ConvReceiptsSetArgs&);

struct MessageSaveArgs {
  std::string conversation, id;
  static constexpr auto keys() {
    return std::tuple{key("conversation", &MessageSaveArgs::conversation), key("id", &MessageSaveArgs::id)};
  }
};
// Takes the lock itself: an attachment's file is downloaded without it before the copy is kept.
[[nodiscard]] Result<Null> message_save(const Call&, Session&, MessageSaveArgs&);

struct MessageUnsaveArgs {
  std::string id;
  static constexpr auto keys() { return std::tuple{key("id", &MessageUnsaveArgs::id)}; }
};
[[nodiscard]] Result<Null> message_unsave(const Call&, Locked&, MessageUnsaveArgs&);

/* ---------- rich/views.cpp: the outbox discard, saved-message and receipt views ---------- */

struct OutboxDiscardArgs {
  std::string id;
  static constexpr auto keys() { return std::tuple{key("id", &OutboxDiscardArgs::id)}; }
};
// Takes the lock itself; saves whether or not an item was there.
[[nodiscard]] Result<Null> outbox_discard(const Call&, Session&, OutboxDiscardArgs&);
// Newest first, each attachment's key blanked.
[[nodiscard]] Result<std::vector<zolt_client::SavedItem>> saved_list(const Call&, Session&, NoArgs&);
Result<zolt_client::ReceiptSettings> receipts_get(const Call&, Session&, NoArgs&);

/* ---------- rich/attachments.cpp: staged files, attachment sends, decrypted reads, saves and shares
 * ---------- */

// The open-file dialog's choice staged: its StagedAttachment, or null when the person cancels.
[[nodiscard]] Result<JsonText> attachment_pick(const Call&, NoArgs&);

struct StageBytesArgs {
  std::string name, mime, data;  // data: standard base64
  static constexpr auto keys() {
    return std::tuple{key("name", &StageBytesArgs::name), key("mime", &StageBytesArgs::mime),
                      key("data", &StageBytesArgs::data)};
  }
};
[[nodiscard]] Result<rich::StagedAttachment> attachment_stage_bytes(const Call&, StageBytesArgs&);

struct StagedReadArgs {
  std::string token;
  std::uint64_t offset = 0, len = 0;
  static constexpr auto keys() {
    return std::tuple{key("token", &StagedReadArgs::token), key("offset", &StagedReadArgs::offset),
                      key("len", &StagedReadArgs::len)};
  }
};
// At most 4 MiB, as raw bytes.
[[nodiscard]] Result<Binary> attachment_staged_read(const Call&, StagedReadArgs&);

struct TokenArgs {
  std::string token;
  static constexpr auto keys() { return std::tuple{key("token", &TokenArgs::token)}; }
};
[[nodiscard]] Result<Null> attachment_unstage(const Call&, TokenArgs&);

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
[[nodiscard]] Result<zolt_client::Message> attachment_send(const Call&, Session&, AttachmentSendArgs&);

struct MessageRefArgs {
  std::string conversation, id;
  static constexpr auto keys() {
    return std::tuple{key("conversation", &MessageRefArgs::conversation), key("id", &MessageRefArgs::id)};
  }
};
// The attachment's file into the store, with its progress under "dl-{id}".
[[nodiscard]] Result<Null> attachment_fetch(const Call&, Session&, MessageRefArgs&);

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
[[nodiscard]] Result<Binary> attachment_read(const Call&, Session&, AttachmentReadArgs&);

struct SavedReadArgs {
  std::string id;
  std::uint64_t offset = 0, len = 0;
  static constexpr auto keys() {
    return std::tuple{key("id", &SavedReadArgs::id), key("offset", &SavedReadArgs::offset),
                      key("len", &SavedReadArgs::len)};
  }
};
[[nodiscard]] Result<Binary> saved_attachment_read(const Call&, Session&, SavedReadArgs&);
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
[[nodiscard]] Result<std::string> attachment_media_url(const Call&, Session&, MediaUrlArgs&);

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
[[nodiscard]] Result<JsonText> attachment_save(const Call&, Session&, AttachmentOutArgs&);
// A decrypted copy handed to the system's Share UI: what it reports.
[[nodiscard]] Result<std::string> attachment_share(const Call&, Session&, AttachmentOutArgs&);

// Removes the message on this device only, with its file when nothing else uses it.
[[nodiscard]] Result<Null> delete_local(const Call&, Locked&, MessageRefArgs&);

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
[[nodiscard]] Result<zolt_client::Message> send_message(const Call&, Session&, SendMessageArgs&);

struct ReactArgs {
  std::string conversation, id;
  std::optional<std::string> emoji;  // none takes the own reaction back
  static constexpr auto keys() {
    return std::tuple{key("conversation", &ReactArgs::conversation), key("id", &ReactArgs::id),
                      key("emoji", &ReactArgs::emoji)};
  }
};
// Applied here first, then told to the conversation; never queued.
[[nodiscard]] Result<Null> react(const Call&, Locked&, ReactArgs&);

inline constexpr std::size_t kMaxForwardTargets = 32;
struct ForwardArgs {
  std::string conversation, id;
  std::vector<std::string> targets;
  static constexpr auto keys() {
    return std::tuple{key("conversation", &ForwardArgs::conversation), key("id", &ForwardArgs::id),
                      key("targets", &ForwardArgs::targets)};
  }
  // 1 to `kMaxForwardTargets` targets, before any session is asked for.
  std::optional<std::string> check();
};
// The number of messages sent. Takes the lock itself, in short windows.
[[nodiscard]] Result<std::uint64_t> forward(const Call&, Session&, ForwardArgs&);

struct OutboxRetryArgs {
  std::string id;
  static constexpr auto keys() { return std::tuple{key("id", &OutboxRetryArgs::id)}; }
};
// True when sent, false when it failed retryably again and stays queued.
[[nodiscard]] Result<bool> outbox_retry(const Call&, Session&, OutboxRetryArgs&);

/* ---------- rich/avatars.cpp: profile pictures ---------- */

struct AvatarSetArgs {
  std::optional<std::string> data;       // standard base64; none removes the own picture
  std::optional<crypto::Bytes> picture;  // decoded by `check`
  static constexpr auto keys() { return std::tuple{key("data", &AvatarSetArgs::data)}; }
  // "bad data" before any session is asked for.
  std::optional<std::string> check();
};
[[nodiscard]] Result<Null> avatar_set(const Call&, Session&, AvatarSetArgs&);
// The picture the home offered at sign-in, once (standard base64), else null.
[[nodiscard]] Result<JsonText> avatar_home(const Call&, Locked&, NoArgs&);
// Account to data URL, in ascending account order.
[[nodiscard]] Result<JsonText> avatars(const Call&, Session&, NoArgs&);

/* ---------- rich/desk.cpp: shared items, notes and GIF media ---------- */

// The shared item waiting for the page, once; null when none waits, and while nobody is signed
// in (it waits for the sign-in).
[[nodiscard]] Result<JsonText> share_pending(const Call&, NoArgs&);

struct TextShareArgs {
  std::string text;
  static constexpr auto keys() { return std::tuple{key("text", &TextShareArgs::text)}; }
};
// No text share on this system: false.
[[nodiscard]] Result<bool> text_share(const Call&, TextShareArgs&);
// Whether the system has a Share UI, so the page offers Share only where it can work.
[[nodiscard]] Result<bool> share_ui_available(const Call&, NoArgs&);
// The files on the clipboard staged and waiting for the page as a share from "paste"; how many.
[[nodiscard]] Result<std::uint64_t> clipboard_files(const Call&, NoArgs&);

// The page records notes itself, in the window.
[[nodiscard]] Result<JsonText> note_capture(const Call&, NoArgs&);
struct NoteRecStartArgs {
  bool video = false;
  static constexpr auto keys() { return std::tuple{key("video", &NoteRecStartArgs::video)}; }
};
[[nodiscard]] Result<Null> note_rec_start(const Call&, NoteRecStartArgs&);
struct NoteRecStopArgs {
  bool send = false;
  static constexpr auto keys() { return std::tuple{key("send", &NoteRecStopArgs::send)}; }
};
[[nodiscard]] Result<Null> note_rec_stop(const Call&, NoteRecStopArgs&);

struct GifMediaArgs {
  std::string path;
  static constexpr auto keys() { return std::tuple{key("path", &GifMediaArgs::path)}; }
};
// A preview or media file of the GIF service, as raw bytes (at most 8 MiB).
[[nodiscard]] Result<Binary> gif_media(const Call&, Session&, GifMediaArgs&);

}  // namespace app::commands

namespace app::rich {

// These commands as the catalogue lists them.
std::span<const Declared> page_commands();

}  // namespace app::rich
