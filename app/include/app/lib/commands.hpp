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
#include "app/rich/records.hpp"
#include "zolt_client/message/conv_prefs.hpp"
#include "zolt_client/message/conversation.hpp"
#include "zolt_client/message/message.hpp"
#include "zolt_client/net/gif.hpp"
#include "zolt_client/rich/receipts.hpp"
#include "zolt_client/state/state.hpp"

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
Result<zolt_client::Message::List> messages(const Call&, Session&, ConversationArgs&);
Result<std::vector<zolt_client::Contact>> contacts(const Call&, Session&, NoArgs&);
Result<std::vector<rich::OutboxView>> outbox_list(const Call&, Session&, NoArgs&);

struct SetVerifiedArgs {
  std::string account;
  bool verified = false;
  static constexpr auto keys() {
    return std::tuple{key("account", &SetVerifiedArgs::account), key("verified", &SetVerifiedArgs::verified)};
  }
};
Result<Null> set_verified(const Call&, Session&, SetVerifiedArgs&);
// Takes the lock itself: what it releases reaches the page after the lock is released.
Result<Null> accept_key_change(const Call&, Session&, AccountArgs&);
Result<Null> refuse_key_change(const Call&, Session&, AccountArgs&);
Result<std::string> safety_number(const Call&, Session&, AccountArgs&);
Result<SafetyCode> safety_code(const Call&, Session&, AccountArgs&);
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

Result<Null> leave(const Call&, Session&, ConversationArgs&);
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
Result<std::string> start_conversation(const Call&, Session&, StartConversationArgs&);

struct AddMembersArgs {
  std::string conversation;
  std::vector<std::string> accounts;
  static constexpr auto keys() {
    return std::tuple{key("conversation", &AddMembersArgs::conversation),
                      key("accounts", &AddMembersArgs::accounts)};
  }
};
Result<Null> add_members(const Call&, Session&, AddMembersArgs&);

/* ---------- workspace/prefs.cpp: this account's own preferences ---------- */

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
Result<Null> conv_set_prefs(const Call&, Session&, ConvSetPrefsArgs&);

/* ---------- rich/gifs.cpp: the GIF panel, over the server's GIF service ---------- */

Result<zolt_client::net::GifService> gif_service(const Call&, Session&, NoArgs&);

struct GifSearchArgs {
  std::string q;
  std::optional<std::string> pos;  // the `next` of the page before
  static constexpr auto keys() { return std::tuple{key("q", &GifSearchArgs::q), key("pos", &GifSearchArgs::pos)}; }
};
// Trending GIFs for a blank query; 24 results a page.
Result<zolt_client::net::GifPage> gif_search(const Call&, Session&, GifSearchArgs&);

struct GifSendArgs {
  std::string conversation;
  nlohmann::json sent;          // `item` as the page sent it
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
Result<Null> receipts_set(const Call&, Session&, ReceiptsSetArgs&);

struct ConvReceiptsSetArgs {
  std::string conversation;
  std::optional<bool> delivered, read;  // null: the account's setting applies
  static constexpr auto keys() {
    return std::tuple{key("conversation", &ConvReceiptsSetArgs::conversation),
                      key("delivered", &ConvReceiptsSetArgs::delivered), key("read", &ConvReceiptsSetArgs::read)};
  }
};
// One conversation's override; both null removes it.
Result<Null> conv_receipts_set(const Call&, Session&, ConvReceiptsSetArgs&);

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
Result<Null> message_unsave(const Call&, Session&, MessageUnsaveArgs&);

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

}  // namespace app::commands
