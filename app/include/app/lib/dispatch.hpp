// The command dispatcher: the one entry through which the page's named commands reach the backend.
//
// A host (the Qt shell, the development host, a test) hands over each call as the command name,
// the arguments as JSON text and a callback for the answer:
//
//     app::App backend(host);
//     app::Dispatcher dispatcher(backend);
//     dispatcher.call("messages", R"({"conversation":"0f..."})", [](app::Answer a) {
//       // a: the JSON text of the result, or the failure (its text and code) that rejects the
//       // page's promise
//     });
//
// `call` answers an unknown name with "Command {} not found"; `invoke` leaves that to the host.
// The commands are those of the catalogue (catalogue.hpp); a name the page may call before its
// command is built is answered with "{name} is not available in this version yet". A command
// runs either as a task on a tracked thread of its own (the answer then comes from that thread;
// the host moves it to its UI thread) or, for the few main-thread commands, before `invoke`
// returns. `App::shutdown` stops and joins every task.
//
// Arguments: each parameter is looked up in the argument object under its lowerCamelCase key
// (`replyTo`, `leaveChannels`). An absent key and null both mean "no value" for an optional
// parameter; a required one that is absent fails with
//     invalid args `{key}` for command `{command}`: command {command} missing required key {key}
// and a value of the wrong type or range with
//     invalid args `{key}` for command `{command}`: {the reader's message}
// e.g. "invalid value: integer `-1`, expected u64" or "invalid type: floating point `300.0`,
// expected u64". A body reads its arguments before it does anything else, so a refused argument
// changes nothing.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <initializer_list>
#include <jsonrec/error.hpp>
#include <jsonrec/generic.hpp>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "zolt_client/base/error.hpp"

namespace app {

class App;

// A command's failure: the text the page shows, and beside it the code the page decides by: the
// client error's kind (`error_code`), or the case of a refused stored state ("state_damaged" ...),
// the dispatcher's own ("unknown_command", "not_yet", "invalid_args"), or a command's for a case
// the page must tell apart from others of its kind ("already_signed_in", "not_downloaded"). A plain
// sentence is a check's refusal, "invalid".
class Failure {
 public:
  Failure(std::string text, std::string_view code = "invalid") : text_(std::move(text)), code_(code) {}
  Failure(const char* text) : Failure(std::string(text)) {}
  Failure(zolt_client::Error e);

  const std::string& text() const { return text_; }
  // One of the fixed words, never a text another side wrote.
  std::string_view code() const { return code_; }

  // Two failures are equal when they say the same.
  friend bool operator==(const Failure& a, const Failure& b) { return a.text_ == b.text_; }
  // A failure is the text it says, to a reader of texts.
  friend bool operator==(const Failure& f, std::string_view text) { return f.text_ == text; }
  friend bool operator==(const Failure& f, const std::string& text) { return f.text_ == text; }
  friend bool operator==(const Failure& f, const char* text) { return f.text_ == text; }
  friend std::ostream& operator<<(std::ostream& out, const Failure& f) { return out << f.text_; }

 private:
  std::string text_;
  std::string_view code_;
};

// The code of an error of each kind: "queued", "not_found", "invalid", "storage" and the rest.
std::string_view error_code(zolt_client::Error::Kind kind);
inline constexpr std::string_view kUnknownCommandCode = "unknown_command";
inline constexpr std::string_view kNotYetCode = "not_yet";
inline constexpr std::string_view kInvalidArgsCode = "invalid_args";
// `sign_in` on a device whose saved session could not be opened: the person signs out first.
inline constexpr std::string_view kAlreadySignedInCode = "already_signed_in";
// The device's stored state refused (a storage error's case), so the page offers its way out: the
// database damaged, older than its last save, its log missing, sealed under another device's key.
inline constexpr std::string_view kStateDamagedCode = "state_damaged";
inline constexpr std::string_view kStateOlderCode = "state_older";
inline constexpr std::string_view kStateLogMissingCode = "state_log_missing";
inline constexpr std::string_view kStateOtherKeyCode = "state_other_key";
// An attachment whose file is not in the store yet (an error so marked): the page fetches it first.
inline constexpr std::string_view kNotDownloadedCode = "not_downloaded";
// Every code a failure may carry: the kinds' in their order, then the others.
std::vector<std::string_view> failure_codes();

// A command's answer: the JSON text of its result, or the failure that rejects the promise.
using Answer = std::expected<std::string, Failure>;
using Respond = std::function<void(Answer)>;

[[nodiscard]] inline Answer null_answer() {
  return std::string("null");
}
// A raw binary answer (staged and decrypted reads, GIF media): the bytes after one NUL byte, which
// begins no JSON text. A host hands the bytes to the page as binary data, never as JSON or base64.
inline constexpr char kBinaryMark = '\0';
inline bool is_binary(const std::string& answer) {
  return !answer.empty() && answer.front() == kBinaryMark;
}
inline std::string_view binary_bytes(const std::string& answer) {
  return std::string_view(answer).substr(1);
}
// A failure, for an `Answer` or any command body's result.
inline std::unexpected<Failure> fail(std::string text) {
  return std::unexpected(Failure(std::move(text)));
}
inline std::unexpected<Failure> fail(const char* text) {
  return std::unexpected(Failure(text));
}
inline std::unexpected<Failure> fail(zolt_client::Error e) {
  return std::unexpected(Failure(std::move(e)));
}
inline std::unexpected<Failure> fail(Failure f) {
  return std::unexpected(std::move(f));
}

// The argument object of one call.
class Args {
 public:
  Args(std::string_view command, nlohmann::json object);

  std::string_view command() const { return command_; }

  // A required argument. Supported types: std::string, bool, std::uint64_t, std::uint32_t,
  // std::vector<std::string> and nlohmann::json (any value, null included).
  template <class T>
  [[nodiscard]] std::expected<T, std::string> get(std::string_view key) const;
  // A required text that is a secret (a password): moved out of the argument object, so the
  // command's copy is the only one left for it to wipe.
  [[nodiscard]] std::expected<std::string, std::string> take_secret(std::string_view key) const;
  // An optional argument: none when the key is absent or null.
  template <class T>
  [[nodiscard]] std::expected<std::optional<T>, std::string> get_optional(std::string_view key) const;

  // A record argument read with the record's own value reader, e.g. `record<GifItem>("item",
  // &GifItem::from_value)`; the reader stays instantiated in the record's own source file.
  template <class T>
  [[nodiscard]] std::expected<T, std::string> record(
      std::string_view key, jsonrec::Result<T> (*read)(const nlohmann::json&)) const {
    const nlohmann::json* v = find(key);
    if (!v) return std::unexpected(missing(key));
    auto r = read(*v);
    if (!r) return std::unexpected(invalid(key, r.error()));
    return std::move(*r);
  }

  // The value under `key`, or nullptr when absent.
  const nlohmann::json* find(std::string_view key) const;
  // The two argument errors.
  std::string missing(std::string_view key) const;
  std::string invalid(std::string_view key, const jsonrec::Error& e) const;

 private:
  std::string command_;
  mutable nlohmann::json object_;
};

// Where a command runs.
enum class Mode : std::uint8_t {
  task,         // a tracked thread of its own; most commands
  main_thread,  // on the dispatching thread, before `invoke` returns
};

// A call that carries raw bytes in place of an argument object (recording chunks): its body and
// its request headers, names in lower case.
struct RawRequest {
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct Call {
  App& app;
  const Args& args;
  std::stop_token stop;             // fires at shutdown
  const RawRequest* raw = nullptr;  // only for `Dispatcher::invoke_raw`
  // For a command taken in the page's order: tells the dispatcher that what the call brings is
  // kept, so the next such call may go ahead (told again when the body ends, in any case).
  const std::function<void()>* taken_in = nullptr;

  void tell_taken_in() const {
    if (taken_in) (*taken_in)();
  }
};

using Body = Answer (*)(const Call&);

// The order in which calls of a command are taken in.
enum class Intake : std::uint8_t {
  any,       // each as its thread gets to it
  in_order,  // in the order the page made them, among all such calls: what a person typed
};

struct Command {
  std::string_view name;
  Mode mode;
  Body body;
  Intake intake = Intake::any;
};

// The calls taken in the page's order: each waits until every earlier one was taken in.
class IntakeQueue {
 public:
  // On the dispatching thread, in the page's order.
  std::uint64_t enter();
  // False when `stop` fired first.
  bool wait_turn(std::uint64_t ticket, std::stop_token stop);
  void leave(std::uint64_t ticket);

 private:
  std::mutex m_;
  std::condition_variable_any cv_;
  std::uint64_t next_ = 1;
  std::deque<std::uint64_t> queue_;
};

// "Command {} not found" with the name exactly as sent.
Failure command_not_found(std::string_view name);

class Dispatcher {
 public:
  // The product's commands: the catalogue, and its names not built yet.
  explicit Dispatcher(App& app);
  // The given tables only (tests). A name that two tables list is a programming error and aborts.
  Dispatcher(App& app, std::initializer_list<std::span<const Command>> tables);

  // True when `name` is a command, compared exactly (no trimming, no case folding): `respond` is
  // then called once. False: nothing runs and `respond` is never called.
  bool invoke(std::string_view name, std::string_view args_json, Respond respond);
  // `invoke` for a call of raw bytes: the command sees an empty argument object and the request.
  bool invoke_raw(std::string_view name, RawRequest request, Respond respond);
  // `invoke`, answering an unknown name with `command_not_found`.
  void call(std::string_view name, std::string_view args_json, Respond respond);

  bool has(std::string_view name) const { return table_.contains(name); }

 private:
  void add(std::span<const Command> table);

  App& app_;
  std::unordered_map<std::string_view, const Command*> table_;
  std::unordered_set<std::string_view> not_yet_;
  IntakeQueue intake_;
};

}  // namespace app
