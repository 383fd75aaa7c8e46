#include "app/lib/catalogue.hpp"

#include <array>
#include <cctype>
#include <jsonrec/generic.hpp>

#include "app/calls/commands.hpp"
#include "app/lib/commands.hpp"
#include "crypto/crypto.hpp"

namespace app {

namespace {

// Every page command: its name, how it runs, and (through its body) its argument record and result.
constexpr Declared kCatalogue[] = {
    // the account lifecycle of this computer
    declare<commands::status, Runs::alone>("status"),
    declare<commands::sign_in, Runs::alone>("sign_in"),
    declare<commands::sign_out, Runs::alone>("sign_out"),
    // reads over the stored conversations
    // (with the session: they answer from the state as last saved while an operation holds the
    // client state past a moment; no read waits for the lock)
    declare<commands::conversations, Runs::session>("conversations"),
    declare<commands::messages, Runs::session>("messages"),
    declare<commands::contacts, Runs::session>("contacts"),
    declare<commands::outbox_list, Runs::session>("outbox_list"),
    declare<commands::set_verified, Runs::locked>("set_verified"),
    declare<commands::accept_key_change, Runs::session>("accept_key_change"),
    declare<commands::refuse_key_change, Runs::locked>("refuse_key_change"),
    declare<commands::safety_number, Runs::locked>("safety_number"),
    declare<commands::safety_code, Runs::locked>("safety_code"),
    declare<commands::activity, Runs::session>("activity"),
    declare<commands::search_messages, Runs::alone>("search_messages"),
    // who is in a conversation, what is sent and read there
    declare<commands::leave, Runs::locked>("leave"),
    declare<commands::mark_read, Runs::session>("mark_read"),
    declare<commands::send_text, Runs::session>("send_text", Mode::task, Intake::in_order),
    declare<commands::set_disappearing, Runs::session>("set_disappearing"),
    declare<commands::start_conversation, Runs::locked>("start_conversation"),
    declare<commands::add_members, Runs::locked>("add_members"),
    // this account's own preferences
    declare<commands::conv_set_prefs, Runs::locked>("conv_set_prefs"),
    // the GIF panel, without the client-state lock
    declare<commands::gif_service, Runs::session>("gif_service"),
    declare<commands::gif_search, Runs::session>("gif_search"),
    declare<commands::gif_send, Runs::session>("gif_send"),
    // receipt settings and saved messages, alike on all own devices
    declare<commands::receipts_set, Runs::locked>("receipts_set"),
    declare<commands::conv_receipts_set, Runs::locked>("conv_receipts_set"),
    declare<commands::message_save, Runs::session>("message_save"),
    declare<commands::message_unsave, Runs::locked>("message_unsave"),
    // the outbox discard, saved-message and receipt views
    declare<commands::outbox_discard, Runs::session>("outbox_discard"),
    declare<commands::saved_list, Runs::session>("saved_list"),
    declare<commands::receipts_get, Runs::session>("receipts_get"),
    // staged files, attachment sends, decrypted reads, saves, shares and deleting on this device
    declare<commands::attachment_pick, Runs::alone>("attachment_pick"),
    declare<commands::attachment_stage_bytes, Runs::alone>("attachment_stage_bytes"),
    declare<commands::attachment_staged_read, Runs::alone>("attachment_staged_read"),
    declare<commands::attachment_unstage, Runs::alone>("attachment_unstage"),
    declare<commands::attachment_send, Runs::session>("attachment_send"),
    declare<commands::attachment_fetch, Runs::session>("attachment_fetch"),
    declare<commands::attachment_read, Runs::session>("attachment_read"),
    declare<commands::saved_attachment_read, Runs::session>("saved_attachment_read"),
    // media URLs a video element plays with range requests
    declare<commands::attachment_media_url, Runs::session>("attachment_media_url"),
    declare<commands::attachment_save, Runs::session>("attachment_save"),
    declare<commands::attachment_share, Runs::session>("attachment_share"),
    declare<commands::delete_local, Runs::locked>("delete_local"),
    // sending, reacting, forwarding and retrying the outbox
    declare<commands::send_message, Runs::session>("send_message", Mode::task, Intake::in_order),
    declare<commands::react, Runs::locked>("react"),
    declare<commands::forward, Runs::session>("forward"),
    declare<commands::outbox_retry, Runs::session>("outbox_retry"),
    // profile pictures
    declare<commands::avatar_set, Runs::session>("avatar_set"),
    declare<commands::avatar_home, Runs::locked>("avatar_home"),
    declare<commands::avatars, Runs::session>("avatars"),
    // shared items, notes and GIF media
    declare<commands::share_pending, Runs::alone>("share_pending"),
    declare<commands::text_share, Runs::alone>("text_share"),
    declare<commands::share_ui_available, Runs::alone>("share_ui_available"),
    declare<commands::clipboard_files, Runs::alone>("clipboard_files"),
    declare<commands::note_capture, Runs::alone>("note_capture"),
    declare<commands::note_rec_start, Runs::alone>("note_rec_start"),
    declare<commands::note_rec_stop, Runs::alone>("note_rec_stop"),
    declare<commands::gif_media, Runs::session>("gif_media"),
    // device linking (the offer, confirmation and cancel set the fast-poll deadline once the
    // client-state lock is released)
    declare<commands::link_offer, Runs::session>("link_offer"),
    declare<commands::link_poll, Runs::locked>("link_poll"),
    declare<commands::link_confirm, Runs::session>("link_confirm"),
    declare<commands::link_cancel, Runs::session>("link_cancel"),
    declare<commands::link_accept, Runs::locked>("link_accept"),
    declare<commands::link_finish, Runs::locked>("link_finish"),
    // the encrypted backup: the phrase's check and completions before any session, the rest with it
    declare<commands::backup_check_phrase, Runs::alone>("backup_check_phrase", Mode::main_thread),
    declare<commands::backup_word_suggestions, Runs::alone>("backup_word_suggestions", Mode::main_thread),
    declare<commands::backup_email, Runs::session>("backup_email"),
    declare<commands::backup_enable, Runs::session>("backup_enable"),
    declare<commands::backup_new_phrase, Runs::session>("backup_new_phrase"),
    declare<commands::backup_now, Runs::session>("backup_now"),
    declare<commands::backup_restore, Runs::locked>("backup_restore"),
    declare<commands::backup_status, Runs::session>("backup_status"),
    declare<commands::backup_phrase, Runs::session>("backup_phrase"),
    declare<commands::backup_forget_phrase, Runs::locked>("backup_forget_phrase"),
    declare<commands::backup_disable, Runs::session>("backup_disable"),
    // workspaces: listing, creation, membership, channels, roles, settings and audit
    declare<commands::teams, Runs::session>("teams"),
    declare<commands::team, Runs::session>("team"),
    declare<commands::team_create, Runs::session>("team_create"),
    declare<commands::team_invite, Runs::session>("team_invite"),
    declare<commands::team_invite_as, Runs::session>("team_invite_as"),
    declare<commands::team_remove, Runs::session>("team_remove"),
    declare<commands::team_rename, Runs::session>("team_rename"),
    declare<commands::team_leave, Runs::session>("team_leave"),
    declare<commands::team_channel_create, Runs::session>("team_channel_create"),
    declare<commands::team_channel_join, Runs::locked>("team_channel_join"),
    declare<commands::team_set_role, Runs::session>("team_set_role"),
    declare<commands::team_transfer, Runs::session>("team_transfer"),
    declare<commands::team_ban, Runs::session>("team_ban"),
    declare<commands::team_set_settings, Runs::session>("team_set_settings"),
    declare<commands::team_set_icon, Runs::session>("team_set_icon"),
    declare<commands::channel_set_public, Runs::session>("channel_set_public"),
    declare<commands::channel_set_posting, Runs::session>("channel_set_posting"),
    declare<commands::channel_set_admin, Runs::session>("channel_set_admin"),
    declare<commands::team_audit, Runs::locked>("team_audit"),
    // the people of a workspace: roster, profiles, user groups and presence
    declare<commands::team_members, Runs::session>("team_members"),
    declare<commands::team_set_profile, Runs::locked>("team_set_profile"),
    declare<commands::team_set_status, Runs::locked>("team_set_status"),
    declare<commands::team_set_group, Runs::session>("team_set_group"),
    declare<commands::presence_set, Runs::locked>("presence_set"),
    declare<commands::presence_sharing, Runs::locked>("presence_sharing"),
    declare<commands::presence_set_sharing, Runs::locked>("presence_set_sharing"),
    // asking to join a workspace through a member, and deciding
    declare<commands::team_ask, Runs::locked>("team_ask"),
    declare<commands::team_my_asks, Runs::locked>("team_my_asks"),
    declare<commands::team_asks, Runs::locked>("team_asks"),
    declare<commands::team_ask_decide, Runs::session>("team_ask_decide"),
    // bookmarks, the later list, a conversation's files and the own threads
    declare<commands::bookmarks, Runs::locked>("bookmarks"),
    declare<commands::bookmark_add, Runs::locked>("bookmark_add"),
    declare<commands::bookmark_remove, Runs::locked>("bookmark_remove"),
    declare<commands::remind_me, Runs::locked>("remind_me"),
    declare<commands::later_list, Runs::locked>("later_list"),
    declare<commands::reminder_cancel, Runs::locked>("reminder_cancel"),
    declare<commands::schedule_message, Runs::locked>("schedule_message"),
    declare<commands::scheduled_cancel, Runs::locked>("scheduled_cancel"),
    declare<commands::conversation_files, Runs::locked>("conversation_files"),
    declare<commands::my_threads, Runs::locked>("my_threads"),
    // a message changed or deleted for everyone
    declare<commands::message_edit, Runs::locked>("message_edit"),
    declare<commands::message_delete, Runs::locked>("message_delete"),
    // workspace mode: a text with mentions, a thread and a reply
    declare<commands::send_rich, Runs::session>("send_rich", Mode::task, Intake::in_order),
    declare<commands::thread_messages, Runs::locked>("thread_messages"),
    declare<commands::pinned_messages, Runs::locked>("pinned_messages"),
    declare<commands::pin, Runs::locked>("pin"),
    declare<commands::ws_prefs, Runs::session>("ws_prefs"),
    declare<commands::ws_set_prefs, Runs::locked>("ws_set_prefs"),
    // workspace mode: automated systems, their task requests and task trees
    declare<commands::grant_system, Runs::locked>("grant_system"),
    declare<commands::revoke_system, Runs::locked>("revoke_system"),
    declare<commands::answer_request, Runs::locked>("answer_request"),
    declare<commands::task_tree, Runs::locked>("task_tree"),
    // workspace mode: channels outside workspaces, titles and topics, archive and removal
    declare<commands::channel_create, Runs::locked>("channel_create"),
    declare<commands::conv_rename, Runs::locked>("conv_rename"),
    declare<commands::conv_set_topic, Runs::locked>("conv_set_topic"),
    declare<commands::conv_set_archived, Runs::session>("conv_set_archived"),
    declare<commands::remove_members, Runs::locked>("remove_members"),
    // calls: the list and media keys, placing, answering, declining, hanging up and ring expiry
    // (each takes the client-state lock itself); the call screen's small synchronous commands
    declare<calls::calls, Runs::session>("calls"),
    declare<calls::call_keys, Runs::session>("call_keys"),
    declare<calls::call_start, Runs::session>("call_start"),
    declare<calls::call_accept, Runs::session>("call_accept"),
    declare<calls::call_decline, Runs::session>("call_decline"),
    declare<calls::call_hangup, Runs::session>("call_hangup"),
    declare<calls::calls_tick, Runs::session>("calls_tick"),
    declare<calls::call_start_window, Runs::session>("call_start_window"),
    declare<calls::call_accept_window, Runs::session>("call_accept_window"),
    declare<calls::call_engine, Runs::alone>("call_engine", Mode::main_thread),
    declare<calls::call_debug, Runs::alone>("call_debug", Mode::main_thread),
    declare<calls::call_report_stats, Runs::alone>("call_report_stats", Mode::main_thread),
    declare<calls::call_report_support, Runs::alone>("call_report_support", Mode::main_thread),
    declare<calls::call_take_pending, Runs::alone>("call_take_pending", Mode::main_thread),
    declare<calls::call_audio_session, Runs::alone>("call_audio_session", Mode::main_thread),
    // signed updates, without a session
    declare<commands::update_status, Runs::alone>("update_status"),
    declare<commands::update_check, Runs::alone>("update_check"),
    declare<commands::update_apply, Runs::alone>("update_apply"),
    declare<commands::update_later, Runs::alone>("update_later"),
    // call recordings: told to the call first, sealed as they arrive, saved where the person chooses
    declare<commands::call_rec_start, Runs::alone>("call_rec_start"),
    declare<commands::call_rec_chunk, Runs::alone>("call_rec_chunk", Mode::main_thread),
    declare<commands::call_rec_finish, Runs::alone>("call_rec_finish"),
    declare<commands::call_rec_cancel, Runs::alone>("call_rec_cancel"),
    declare<commands::call_rec_save, Runs::alone>("call_rec_save"),
    // the virtual-camera setting, applied at the next start
    declare<commands::calls_vcam, Runs::alone>("calls_vcam", Mode::main_thread),
    declare<commands::calls_set_vcam, Runs::alone>("calls_set_vcam", Mode::main_thread),
    // push registration: the status, the server's registration, a phone's choices
    declare<commands::push_status, Runs::alone>("push_status"),
    declare<commands::register_push, Runs::alone>("register_push"),
    declare<commands::unregister_push, Runs::session>("unregister_push"),
    declare<commands::push_select, Runs::alone>("push_select"),
    declare<commands::push_notifications, Runs::alone>("push_notifications"),
};

// Called by the page before their commands are built; empty once they all are.
// Commands declared for the page whose body is not built yet (none at present).
constexpr std::array<std::string_view, 0> kNotYet{};

std::string_view runs_word(Runs runs) {
  switch (runs) {
    case Runs::alone:
      return "alone";
    case Runs::session:
      return "session";
    case Runs::locked:
      return "locked";
  }
  return "";
}

}  // namespace

Secret::~Secret() {
  crypto::wipe(text.data(), text.size());
}

std::span<const Declared> catalogue() {
  return kCatalogue;
}

std::span<const std::string_view> not_yet() {
  return kNotYet;
}

std::string not_yet_text(std::string_view name) {
  return std::string(name) + " is not available in this version yet";
}

namespace {

struct Described {
  nlohmann::json commands = nlohmann::json::array();
  jsonrec::Shapes shapes;
};

Described describe_catalogue() {
  Described out;
  for (const Declared& d : catalogue()) {
    nlohmann::json args = nlohmann::json::array();
    for (const ArgKey& a : d.args)
      args.push_back({{"key", a.name}, {"required", a.required}, {"shape", a.shape(out.shapes)}});
    out.commands.push_back({{"name", d.command.name},
                            {"runs", runs_word(d.runs)},
                            {"thread", d.command.mode == Mode::task ? "task" : "main"},
                            {"args", std::move(args)},
                            {"result", d.result(out.shapes)}});
  }
  return out;
}

// A record's or union's name as a TypeScript name.
std::string ts_name(const std::string& name) {
  std::string out;
  for (char c : name) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out;
}

std::string ts_type(const nlohmann::json& shape) {
  if (shape.is_string()) {
    const std::string& s = shape.get_ref<const std::string&>();
    if (s == "binary") return "ArrayBuffer";
    if (s == "any") return "any";
    return s;  // string, number, boolean, null
  }
  if (shape.contains("nullable")) return ts_type(shape["nullable"]) + " | null";
  if (shape.contains("list")) return "Array<" + ts_type(shape["list"]) + ">";
  if (shape.contains("map")) return "{ [key: string]: " + ts_type(shape["map"]) + " }";
  if (shape.contains("ref")) return ts_name(shape["ref"].get<std::string>());
  if (shape.contains("words")) {
    std::string out;
    for (const auto& w : shape["words"]) out += (out.empty() ? "" : " | ") + nlohmann::json(w).dump();
    return out.empty() ? "never" : out;
  }
  return "any";
}

}  // namespace

std::string catalogue_json() {
  Described d = describe_catalogue();
  nlohmann::json later = nlohmann::json::array();
  for (std::string_view name : not_yet()) later.push_back(name);
  nlohmann::json codes = nlohmann::json::array();
  for (std::string_view c : failure_codes()) codes.push_back(c);
  nlohmann::json out = {{"commands", std::move(d.commands)},
                        {"shapes", std::move(d.shapes.named)},
                        {"failure_codes", std::move(codes)},
                        {"not_yet", std::move(later)},
                        {"not_yet_text", not_yet_text("{}")}};
  return out.dump(2);
}

std::string bindings_ts() {
  Described d = describe_catalogue();
  std::string out =
      "// The page's command bindings, written by `zolt_devhost --catalogue FILE BINDINGS` from the\n"
      "// command catalogue: each command's argument keys (required or optional) and its answer.\n"
      "declare namespace Zolt {\n";
  for (const auto& [name, shape] : d.shapes.named.items()) {
    if (shape.contains("fields")) {
      out += "  interface " + ts_name(name) + " {\n";
      for (const auto& f : shape["fields"])
        out += "    " + f["key"].dump() + (f["optional"].get<bool>() ? "?: " : ": ") + ts_type(f["shape"]) +
               ";\n";
      out += "  }\n";
    } else if (shape.contains("of")) {
      std::string alts;
      for (const auto& a : shape["of"])
        alts += std::string(alts.empty() ? "" : " | ") + "({ " + shape["tag"].dump() + ": " +
                a["word"].dump() + " } & " + ts_name(a["ref"].get<std::string>()) + ")";
      out += "  type " + ts_name(name) + " = " + (alts.empty() ? "never" : alts) + ";\n";
    }
  }
  out += "  interface Commands {\n";
  for (const auto& c : d.commands) {
    std::string args;
    bool required = false;
    for (const auto& a : c["args"]) {
      const bool req = a["required"].get<bool>();
      required = required || req;
      const std::string type = ts_type(a["shape"]);
      args += " " + a["key"].dump() + (req ? ": " + type : "?: " + type + " | null") + ";";
    }
    out += "    " + c["name"].dump() + ": { required: " + (required ? "true" : "false") + "; args: {" + args +
           (args.empty() ? "" : " ") + "}; result: " + ts_type(c["result"]) + " };\n";
  }
  // Names the page may call before their command is built: any arguments, the not-yet answer.
  for (std::string_view name : not_yet())
    out += "    " + nlohmann::json(name).dump() +
           ": { required: false; args: { [key: string]: any }; result: never };\n";
  out += "  }\n";
  std::string codes;
  for (std::string_view c : failure_codes()) codes += (codes.empty() ? "" : " | ") + nlohmann::json(c).dump();
  out += "  // A command's failure: the page shows its text and decides by its code.\n";
  out += "  type FailureCode = " + codes + ";\n";
  out += "  interface Failure { code: FailureCode; text: string }\n";
  out +=
      "  type Name = keyof Commands;\n"
      "  type Args<K extends Name> = Commands[K][\"args\"];\n"
      "  type Result<K extends Name> = Commands[K][\"result\"];\n"
      "  // A raw call's request headers (a recording chunk's token).\n"
      "  type Options = { headers?: { [name: string]: string } };\n"
      "  // The argument object may be left out only by a command without a required key.\n"
      "  type Rest<K extends Name> = Commands[K][\"required\"] extends true\n"
      "    ? [args: Args<K>, options?: Options]\n"
      "    : [args?: Args<K>, options?: Options];\n"
      "  type Invoke = <K extends Name>(command: K, ...rest: Rest<K>) => Promise<Result<K>>;\n"
      "}\n";
  return out;
}

Binary::Binary(crypto::ByteView bytes) {
  answer_.reserve(bytes.size() + 1);
  answer_.push_back(kBinaryMark);
  answer_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Binary Binary::sized(std::size_t n) {
  Binary b;
  // Left unset: the command writes every byte before the answer leaves. The length is the one
  // asked for, not the count handed to the writer: this library hands the new capacity there
  // when the string grows, which made a window of 15 bytes one of 29.
  b.answer_.resize_and_overwrite(n + 1, [n](char* p, std::size_t) {
    p[0] = kBinaryMark;
    return n + 1;
  });
  return b;
}

std::span<std::uint8_t> Binary::bytes() {
  return {reinterpret_cast<std::uint8_t*>(answer_.data()) + 1, answer_.size() - 1};
}

namespace frame {

std::string reply_json(const Null&) {
  return "null";
}

std::string reply_json(Binary&& b) {
  return std::move(b).take();
}

std::string reply_json(const std::vector<zolt_client::ConversationInfo>& list) {
  return zolt_client::conversation_list_json(list);
}

std::string reply_json(const zolt_client::Message::List& list) {
  std::string json;
  zolt_client::Message::serialize_list(list, json);
  return json;
}

std::string reply_json(const zolt_client::Message& m) {
  return zolt_client::message_json(m);
}

std::string reply_json(const std::vector<zolt_client::AuditEntry>& list) {
  return zolt_client::AuditEntry::list_json(list);
}

}  // namespace frame

}  // namespace app
