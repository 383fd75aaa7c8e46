#include "app/lib/catalogue.hpp"

#include <array>
#include <cctype>
#include <jsonrec/generic.hpp>

#include "app/calls/commands.hpp"
#include "app/lib/commands.hpp"
#include "crypto/crypto.hpp"

namespace app {

namespace {

// Every page command: its name, and through its body how it runs, its argument record and result.
constexpr Declared kCatalogue[] = {
    // the account lifecycle of this computer
    declare<commands::status>("status"),
    declare<commands::sign_in>("sign_in"),
    declare<commands::sign_out>("sign_out"),
    // reads over the stored conversations
    // (with the session: they answer from the state as last saved while an operation holds the
    // client state past a moment; no read waits for the lock)
    declare<commands::conversations>("conversations"),
    declare<commands::messages>("messages"),
    declare<commands::contacts>("contacts"),
    declare<commands::outbox_list>("outbox_list"),
    declare<commands::set_verified>("set_verified"),
    declare<commands::accept_key_change>("accept_key_change"),
    declare<commands::refuse_key_change>("refuse_key_change"),
    declare<commands::safety_number>("safety_number"),
    declare<commands::safety_code>("safety_code"),
    declare<commands::activity>("activity"),
    declare<commands::search_messages>("search_messages"),
    // who is in a conversation, what is sent and read there
    declare<commands::leave>("leave"),
    declare<commands::mark_read>("mark_read"),
    declare<commands::send_text>("send_text", Mode::task, Intake::in_order),
    declare<commands::set_disappearing>("set_disappearing"),
    declare<commands::start_conversation>("start_conversation"),
    declare<commands::add_members>("add_members"),
    // this account's own preferences
    declare<commands::conv_set_prefs>("conv_set_prefs"),
    // the GIF panel, without the client-state lock
    declare<commands::gif_service>("gif_service"),
    declare<commands::gif_search>("gif_search"),
    declare<commands::gif_send>("gif_send"),
    // receipt settings and saved messages, alike on all own devices
    declare<commands::receipts_set>("receipts_set"),
    declare<commands::conv_receipts_set>("conv_receipts_set"),
    declare<commands::message_save>("message_save"),
    declare<commands::message_unsave>("message_unsave"),
    // the outbox discard, saved-message and receipt views
    declare<commands::outbox_discard>("outbox_discard"),
    declare<commands::saved_list>("saved_list"),
    declare<commands::receipts_get>("receipts_get"),
    // staged files, attachment sends, decrypted reads, saves, shares and deleting on this device
    declare<commands::attachment_pick>("attachment_pick"),
    declare<commands::attachment_stage_bytes>("attachment_stage_bytes"),
    declare<commands::attachment_staged_read>("attachment_staged_read"),
    declare<commands::attachment_unstage>("attachment_unstage"),
    declare<commands::attachment_send>("attachment_send"),
    declare<commands::attachment_fetch>("attachment_fetch"),
    declare<commands::attachment_read>("attachment_read"),
    declare<commands::saved_attachment_read>("saved_attachment_read"),
    // media URLs a video element plays with range requests
    declare<commands::attachment_media_url>("attachment_media_url"),
    declare<commands::attachment_save>("attachment_save"),
    declare<commands::attachment_share>("attachment_share"),
    declare<commands::delete_local>("delete_local"),
    // sending, reacting, forwarding and retrying the outbox
    declare<commands::send_message>("send_message", Mode::task, Intake::in_order),
    declare<commands::react>("react"),
    declare<commands::forward>("forward"),
    declare<commands::outbox_retry>("outbox_retry"),
    // profile pictures
    declare<commands::avatar_set>("avatar_set"),
    declare<commands::avatar_home>("avatar_home"),
    declare<commands::avatars>("avatars"),
    // shared items, notes and GIF media
    declare<commands::share_pending>("share_pending"),
    declare<commands::text_share>("text_share"),
    declare<commands::share_ui_available>("share_ui_available"),
    declare<commands::clipboard_files>("clipboard_files"),
    declare<commands::note_capture>("note_capture"),
    declare<commands::note_rec_start>("note_rec_start"),
    declare<commands::note_rec_stop>("note_rec_stop"),
    declare<commands::gif_media>("gif_media"),
    // device linking (the offer, confirmation and cancel set the fast-poll deadline once the
    // client-state lock is released)
    declare<commands::link_offer>("link_offer"),
    declare<commands::link_poll>("link_poll"),
    declare<commands::link_confirm>("link_confirm"),
    declare<commands::link_cancel>("link_cancel"),
    declare<commands::link_accept>("link_accept"),
    declare<commands::link_finish>("link_finish"),
    // the encrypted backup: the phrase's check and completions before any session, the rest with it
    declare<commands::backup_check_phrase>("backup_check_phrase", Mode::main_thread),
    declare<commands::backup_word_suggestions>("backup_word_suggestions", Mode::main_thread),
    declare<commands::backup_email>("backup_email"),
    declare<commands::backup_enable>("backup_enable"),
    declare<commands::backup_new_phrase>("backup_new_phrase"),
    declare<commands::backup_now>("backup_now"),
    declare<commands::backup_restore>("backup_restore"),
    declare<commands::backup_status>("backup_status"),
    declare<commands::backup_phrase>("backup_phrase"),
    declare<commands::backup_forget_phrase>("backup_forget_phrase"),
    declare<commands::backup_disable>("backup_disable"),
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
    // calls: the list and media keys, placing, answering, declining, hanging up and ring expiry
    // (each takes the client-state lock itself); the call screen's small synchronous commands
    declare<calls::calls>("calls"),
    declare<calls::call_keys>("call_keys"),
    declare<calls::call_start>("call_start"),
    declare<calls::call_accept>("call_accept"),
    declare<calls::call_decline>("call_decline"),
    declare<calls::call_hangup>("call_hangup"),
    declare<calls::calls_tick>("calls_tick"),
    declare<calls::call_start_window>("call_start_window"),
    declare<calls::call_accept_window>("call_accept_window"),
    declare<calls::call_engine>("call_engine", Mode::main_thread),
    declare<calls::call_debug>("call_debug", Mode::main_thread),
    declare<calls::call_report_stats>("call_report_stats", Mode::main_thread),
    declare<calls::call_report_support>("call_report_support", Mode::main_thread),
    declare<calls::call_take_pending>("call_take_pending", Mode::main_thread),
    declare<calls::call_audio_session>("call_audio_session", Mode::main_thread),
    // signed updates, without a session
    declare<commands::update_status>("update_status"),
    declare<commands::update_check>("update_check"),
    declare<commands::update_apply>("update_apply"),
    declare<commands::update_later>("update_later"),
    // call recordings: told to the call first, sealed as they arrive, saved where the person chooses
    declare<commands::call_rec_start>("call_rec_start"),
    declare<commands::call_rec_chunk>("call_rec_chunk", Mode::main_thread),
    declare<commands::call_rec_finish>("call_rec_finish"),
    declare<commands::call_rec_cancel>("call_rec_cancel"),
    declare<commands::call_rec_save>("call_rec_save"),
    // the virtual-camera setting, applied at the next start
    declare<commands::calls_vcam>("calls_vcam", Mode::main_thread),
    declare<commands::calls_set_vcam>("calls_set_vcam", Mode::main_thread),
    // push registration: the status, the server's registration, a phone's choices
    declare<commands::push_status>("push_status"),
    declare<commands::register_push>("register_push"),
    declare<commands::unregister_push>("unregister_push"),
    declare<commands::push_select>("push_select"),
    declare<commands::push_notifications>("push_notifications"),
};

// Called by the page before their commands are built; empty once they all are.
// Commands declared for the page whose body is not built yet (none at present).
constexpr std::array<std::string_view, 0> kNotYet{};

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
                            {"runs", frame::runs_word(d.runs)},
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
