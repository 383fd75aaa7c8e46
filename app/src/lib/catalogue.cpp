/*
 * Joins the command tables of the program's areas into one catalogue and describes it in two
 * forms, JSON and TypeScript declarations. Both forms start from describe_catalogue, which asks
 * the commands for the shapes of their arguments and results and gathers the named shapes in one
 * place, so that commands can refer to them by name. Beside that stand the helpers around a
 * command's call: bounds on ids, wiping of secrets, raw binary answers and the JSON text of
 * replies.
 */
#include "app/lib/catalogue.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <jsonrec/generic.hpp>
#include <vector>

#include "app/calls/commands.hpp"
#include "app/lib/commands.hpp"
#include "app/linking/commands.hpp"
#include "app/push/commands.hpp"
#include "app/rec/commands.hpp"
#include "app/rich/commands.hpp"
#include "app/updates/commands.hpp"
#include "app/vcam/commands.hpp"
#include "app/workspace_mode/commands.hpp"
#include "app/workspaces/commands.hpp"
#include "crypto/crypto.hpp"
#include "zolt_client/base/text.hpp"

namespace app {

namespace {

// Every area's table of page commands, joined in this order.
constexpr std::span<const Declared> (*kTables[])() = {
    &lib::page_commands,        &workspace_mode::page_commands,
    &rich::page_commands,       &linking::page_commands,
    &workspaces::page_commands, &calls::page_commands,
    &updates::page_commands,    &rec::page_commands,
    &vcam::page_commands,       &push::page_commands,
};

// Called by the page before their commands are built; empty once they all are.
// Commands declared for the page whose body is not built yet (none at present).
constexpr std::array<std::string_view, 0> kNotYet{};

}  // namespace

// Overwrites the text before the string gives its memory back, where the characters could
// otherwise linger.
Secret::~Secret() {
  crypto::wipe(text.data(), text.size());
}

namespace frame {

// Returns the message for a value that breaks its key's rule, and nothing when the value may pass.
// A key in none of the groups passes unchecked here, so a new id argument needs its key added to
// one of them.
std::optional<std::string> id_out_of_bounds(std::string_view key, std::string_view value) {
  static constexpr std::string_view kMessageKeys[] = {"message", "replyTo", "thread", "root",
                                                      "around",  "before",  "after",  "ids"};
  static constexpr std::string_view kIdKeys[] = {"id", "conversation", "team", "channel"};
  if (std::find(std::begin(kMessageKeys), std::end(kMessageKeys), key) != std::end(kMessageKeys)) {
    // An empty message id is let through here, so a command that needs one must check for it
    // itself.
    if (value.empty() || zolt_client::text::is_token_id(value)) return std::nullopt;
    return std::string(key) + " is not a message id";
  }
  // Lengths count bytes, not characters, and a value of exactly kMaxIdBytes still passes.
  if (std::find(std::begin(kIdKeys), std::end(kIdKeys), key) != std::end(kIdKeys) &&
      value.size() > kMaxIdBytes)
    return std::string(key) + " is longer than " + std::to_string(kMaxIdBytes) + " bytes";
  if ((key == "account" || key == "accounts") && value.size() > kMaxAccountBytes)
    return std::string(key) + " is longer than " + std::to_string(kMaxAccountBytes) + " bytes";
  return std::nullopt;
}

}  // namespace frame

// Joined on the first call and kept until the program ends, so the returned span stays valid and
// later calls cost nothing.
std::span<const Declared> catalogue() {
  static const std::vector<Declared> joined = [] {
    std::vector<Declared> all;
    // begin and end come from two separate calls, so a table function must return a view of the
    // same storage each time, not of a fresh copy.
    for (auto table : kTables) all.insert(all.end(), table().begin(), table().end());
    return all;
  }();
  return joined;
}

std::span<const std::string_view> not_yet() {
  return kNotYet;
}

// With "{}" as the name this gives the pattern that catalogue_json writes out, so the wording is
// kept in one place.
std::string not_yet_text(std::string_view name) {
  return std::string(name) + " is not available in this version yet";
}

namespace {

struct Described {
  nlohmann::json commands = nlohmann::json::array();
  jsonrec::Shapes shapes;
};

// Walks the catalogue in its joined order. The shape calls return a description and also receive
// out.shapes, where the named records and unions collect, so `shapes` is complete only after the
// loop.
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
  // "a::b" becomes "a__b". The cast matters because isalnum is undefined for negative values,
  // which a plain char can hold.
  for (char c : name) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out;
}

// Turns a shape into TypeScript text, calling itself for nested shapes: a list of nullable strings
// becomes "Array<string | null>". A plain string names a basic type, and an object is told apart
// by the key it contains.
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
    // dump() adds the quotes and escapes, so the words a and b become "a" | "b". With no words at
    // all the type is never, which no value fits.
    for (const auto& w : shape["words"]) out += (out.empty() ? "" : " | ") + nlohmann::json(w).dump();
    return out.empty() ? "never" : out;
  }
  return "any";
}

}  // namespace

// Holds the whole catalogue as one JSON object, indented by two spaces. Commands mention records
// by reference, and "shapes" is where a reader looks those names up.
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

// Writes declarations in an order that suits reading, named shapes first, then the commands, then
// the failure and call types built on them. The shapes come from a fresh description, so the text
// follows the same tables as catalogue_json.
std::string bindings_ts() {
  Described d = describe_catalogue();
  std::string out =
      "// The page's command bindings, written by `zolt_devhost --catalogue FILE BINDINGS` from the\n"
      "// command catalogue: each command's argument keys (required or optional) and its answer.\n"
      "declare namespace Zolt {\n";
  for (const auto& [name, shape] : d.shapes.named.items()) {
    // A record becomes an interface and a union becomes a type of alternatives; a named shape of
    // neither kind writes nothing.
    if (shape.contains("fields")) {
      out += "  interface " + ts_name(name) + " {\n";
      for (const auto& f : shape["fields"])
        out += "    " + f["key"].dump() + (f["optional"].get<bool>() ? "?: " : ": ") + ts_type(f["shape"]) +
               ";\n";
      out += "  }\n";
    } else if (shape.contains("of")) {
      // Each alternative joins its tag to its record, as in ({ "kind": "a" } & A), so that a check
      // of the tag lets TypeScript narrow the value to that record.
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
      // One required key is enough to make the command's whole argument object required; the Rest
      // type below reads this flag.
      required = required || req;
      const std::string type = ts_type(a["shape"]);
      // An optional key may be left out or sent as null: a number under "limit" is written as
      // "limit"?: number | null.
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
  // The bar is put before every code but the first, giving one union of quoted literals.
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

// The mark byte goes first, so an answer of n bytes takes n + 1; reserving that much avoids a
// second allocation.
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

// Shows the content without its mark: an answer of 16 bytes gives a span of 15. The mark must
// already be there, since the size minus one would wrap on an empty answer. The span points into
// the answer and must not be used after that is moved or resized.
std::span<std::uint8_t> Binary::bytes() {
  return {reinterpret_cast<std::uint8_t*>(answer_.data()) + 1, answer_.size() - 1};
}

namespace frame {

std::string reply_json(const Null&) {
  return "null";
}

// Not JSON in spite of the name: the marked bytes leave as they are. The answer is moved out, so a
// large one is not copied.
std::string reply_json(Binary&& b) {
  return std::move(b).take();
}

// The list goes to the client library's own writer, as do the messages and audit entries below;
// the overload is picked by the command's result type.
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
