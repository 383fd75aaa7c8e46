/*
 * Looks a command up by name, turns its JSON text into Args, runs its body and hands the answer to
 * a respond callback. A body runs either on the calling thread or in a task spawned on the app.
 * Tasks marked in_order first take a ticket from IntakeQueue, so they start their bodies in the
 * order they were invoked. Problems found on the way, such as malformed JSON or a refused spawn,
 * go through the same callback as Failures; only an unknown name is reported by a false return
 * instead.
 */
#include "app/lib/dispatch.hpp"

#include <cstdio>
#include <cstdlib>
#include <jsonrec/jsonrec.hpp>
#include <utility>

#include "app/lib/app.hpp"
#include "app/lib/catalogue.hpp"

namespace app {

namespace {

// A parse failure is signalled only through a non-empty error string; the returned object is empty
// both then and for non-object input such as `[1]`.
nlohmann::json parse_args(std::string_view text, std::string* error) {
  auto parsed = jsonrec::parse_value(text);
  if (!parsed) {
    *error = parsed.error().text();
    return nlohmann::json::object();
  }
  // Anything but an object holds no keys: every argument is then absent.
  if (!parsed->is_object()) return nlohmann::json::object();
  return std::move(*parsed);
}

}  // namespace

// The parentheses around object_ matter: with braces, nlohmann may wrap the value in a one-element
// array.
Args::Args(std::string_view command, nlohmann::json object) : command_(command), object_(std::move(object)) {}

// The pointer leads into object_, so it holds only while that entry is left alone.
const nlohmann::json* Args::find(std::string_view key) const {
  auto it = object_.find(key);
  return it == object_.end() ? nullptr : &*it;
}

std::string Args::missing(std::string_view key) const {
  std::string k(key);
  return "invalid args `" + k + "` for command `" + command_ + "`: command " + command_ +
         " missing required key " + k;
}

std::string Args::invalid(std::string_view key, const jsonrec::Error& e) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + e.text();
}

// A key present with null counts as found and goes to the conversion, unlike in get_optional.
template <class T>
std::expected<T, std::string> Args::get(std::string_view key) const {
  const nlohmann::json* v = find(key);
  if (!v) return std::unexpected(missing(key));
  auto r = jsonrec::from_value<T>(*v);
  if (!r) return std::unexpected(invalid(key, r.error()));
  return std::move(*r);
}

// Moves the string out instead of copying it and leaves null under the key. The key therefore
// still exists afterwards: a second call takes the non-string path, not the missing-key one. This
// changes object_ although the method is const.
std::expected<std::string, std::string> Args::take_secret(std::string_view key) const {
  auto it = object_.find(key);
  if (it == object_.end()) return std::unexpected(missing(key));
  if (!it->is_string()) return get<std::string>(key);  // the usual type error
  std::string out = std::move(it->get_ref<std::string&>());
  *it = nullptr;
  return out;
}

template <class T>
std::expected<std::optional<T>, std::string> Args::get_optional(std::string_view key) const {
  const nlohmann::json* v = find(key);
  // Absent and null both mean "not given"; a value of the wrong type is still an error.
  if (!v || v->is_null()) return std::optional<T>();
  auto r = jsonrec::from_value<T>(*v);
  if (!r) return std::unexpected(invalid(key, r.error()));
  return std::optional<T>(std::move(*r));
}

// The template bodies live in this source file, so other files can link only against the types
// instantiated here. A command needing another type must add a line.
template std::expected<std::string, std::string> Args::get(std::string_view) const;
template std::expected<bool, std::string> Args::get(std::string_view) const;
template std::expected<std::uint64_t, std::string> Args::get(std::string_view) const;
template std::expected<std::uint32_t, std::string> Args::get(std::string_view) const;
template std::expected<std::vector<std::string>, std::string> Args::get(std::string_view) const;
template std::expected<nlohmann::json, std::string> Args::get(std::string_view) const;
template std::expected<std::optional<std::string>, std::string> Args::get_optional(std::string_view) const;
template std::expected<std::optional<bool>, std::string> Args::get_optional(std::string_view) const;
template std::expected<std::optional<std::uint64_t>, std::string> Args::get_optional(std::string_view) const;
template std::expected<std::optional<std::uint32_t>, std::string> Args::get_optional(std::string_view) const;
template std::expected<std::optional<std::vector<std::string>>, std::string> Args::get_optional(
    std::string_view) const;

Failure command_not_found(std::string_view name) {
  return Failure("Command " + std::string(name) + " not found", kUnknownCommandCode);
}

namespace {
// NotDownloaded wins whatever the kind. The State marks count only when the kind is Storage:
// StateOlder on a Network error still yields the plain Network code.
std::string_view code_of(const zolt_client::Error& e) {
  using Mark = zolt_client::Error::Mark;
  if (e.mark() == Mark::NotDownloaded) return kNotDownloadedCode;
  if (e.kind() == zolt_client::Error::Kind::Storage) switch (e.mark()) {
      case Mark::StateDamaged:
        return kStateDamagedCode;
      case Mark::StateOlder:
        return kStateOlderCode;
      case Mark::StateLogMissing:
        return kStateLogMissingCode;
      case Mark::StateOtherKey:
        return kStateOtherKeyCode;
      default:
        break;
    }
  return error_code(e.kind());
}
}  // namespace

Failure::Failure(zolt_client::Error e) : Failure(e.to_string(), code_of(e)) {}

std::string_view error_code(zolt_client::Error::Kind kind) {
  return zolt_client::Error::code(kind);
}

std::vector<std::string_view> failure_codes() {
  std::vector<std::string_view> out;
  using Kind = zolt_client::Error::Kind;
  // Walks the enum by number, so it relies on Kind having no gaps from Network to Queued; a kind
  // placed outside that range would not be listed.
  for (auto k = std::uint8_t(Kind::Network); k <= std::uint8_t(Kind::Queued); ++k)
    out.push_back(error_code(static_cast<Kind>(k)));
  for (std::string_view own :
       {kStateDamagedCode, kStateOlderCode, kStateLogMissingCode, kStateOtherKeyCode, kUnknownCommandCode,
        kNotYetCode, kInvalidArgsCode, kAlreadySignedInCode, kNotDownloadedCode})
    out.push_back(own);
  return out;
}

Dispatcher::Dispatcher(App& app) : app_(app) {
  for (const Declared& d : catalogue()) add({&d.command, 1});
  // A name may be either runnable or not yet available, never both, and may appear once in each
  // list; anything else stops the program at startup.
  for (std::string_view name : not_yet())
    if (table_.contains(name) || !not_yet_.insert(name).second) {
      std::fprintf(stderr, "command %.*s is listed twice\n", int(name.size()), name.data());
      std::abort();
    }
}

Dispatcher::Dispatcher(App& app, std::initializer_list<std::span<const Command>> tables) : app_(app) {
  for (const auto& table : tables) add(table);
}

// The table keeps pointers to the Commands, not copies, so the arrays behind the spans must
// outlive the dispatcher.
void Dispatcher::add(std::span<const Command> table) {
  for (const Command& c : table)
    if (!table_.emplace(c.name, &c).second) {
      std::fprintf(stderr, "command %.*s is listed twice\n", int(c.name.size()), c.name.data());
      std::abort();
    }
}

// Returns false, without calling respond, only when the name is in neither list. The name is
// checked before the arguments are parsed, so a not-yet command gives its own answer even with
// malformed JSON.
bool Dispatcher::invoke(std::string_view name, std::string_view args_json, Respond respond) {
  auto it = table_.find(name);
  if (it == table_.end()) {
    if (!not_yet_.contains(name)) return false;
    respond(fail(Failure(not_yet_text(name), kNotYetCode)));
    return true;
  }
  const Command& command = *it->second;

  std::string parse_error;
  nlohmann::json object = parse_args(args_json, &parse_error);
  if (!parse_error.empty()) {
    respond(fail(
        Failure("invalid args for command `" + std::string(name) + "`: " + parse_error, kInvalidArgsCode)));
    return true;
  }

  if (command.mode == Mode::main_thread) {
    Args args(command.name, std::move(object));
    respond(command.body(Call{app_, args, {}}));
    return true;
  }

  if (command.intake == Intake::in_order) {
    // The ticket is taken here on the calling thread, before the spawn, so order follows the
    // invoke calls and not the way tasks get scheduled.
    const std::uint64_t ticket = intake_.enter();
    // `command` refers to the table's entry, not to a local, so it stays valid after invoke
    // returns. respond is copied, which keeps the original usable if the spawn is refused.
    auto task = [this, &command, object = std::move(object), respond, ticket](std::stop_token stop) mutable {
      bool left = false;
      // The body may call this early to let the next ticket start while it carries on. The flag
      // makes the later call below do nothing.
      const std::function<void()> taken_in = [&] {
        if (!std::exchange(left, true)) intake_.leave(ticket);
      };
      if (!intake_.wait_turn(ticket, stop)) {
        taken_in();
        respond(fail("the program is closing"));
        return;
      }
      Args args(command.name, std::move(object));
      Answer answer = command.body(Call{app_, args, stop, nullptr, &taken_in});
      taken_in();
      respond(std::move(answer));
    };
    if (!app_.tasks().spawn(std::move(task))) {
      // No task will run to give this ticket up, and left in the queue it would block every later
      // one.
      intake_.leave(ticket);
      respond(fail("the program is closing"));
    }
    return true;
  }

  auto task = [this, &command, object = std::move(object), respond](std::stop_token stop) mutable {
    Args args(command.name, std::move(object));
    respond(command.body(Call{app_, args, stop}));
  };
  if (!app_.tasks().spawn(std::move(task))) respond(fail("the program is closing"));
  return true;
}

// The body reads the request through a pointer that is good only during the call, and its Args are
// empty. Intake is not consulted here, so no ticket is taken.
bool Dispatcher::invoke_raw(std::string_view name, RawRequest request, Respond respond) {
  auto it = table_.find(name);
  if (it == table_.end()) {
    if (!not_yet_.contains(name)) return false;
    respond(fail(Failure(not_yet_text(name), kNotYetCode)));
    return true;
  }
  const Command& command = *it->second;
  if (command.mode == Mode::main_thread) {
    Args args(command.name, nlohmann::json::object());
    respond(command.body(Call{app_, args, {}, &request}));
    return true;
  }
  auto task = [this, &command, request = std::move(request), respond](std::stop_token stop) {
    Args args(command.name, nlohmann::json::object());
    respond(command.body(Call{app_, args, stop, &request}));
  };
  if (!app_.tasks().spawn(std::move(task))) respond(fail("the program is closing"));
  return true;
}

// Numbering and queueing share one lock, so the queue stays in ascending order.
std::uint64_t IntakeQueue::enter() {
  std::lock_guard l(m_);
  const std::uint64_t ticket = next_++;
  queue_.push_back(ticket);
  return ticket;
}

bool IntakeQueue::wait_turn(std::uint64_t ticket, std::stop_token stop) {
  std::unique_lock l(m_);
  // Returns the condition's value, so a stop request gives false only if the ticket is not at the
  // front.
  return cv_.wait(l, stop, [&] { return !queue_.empty() && queue_.front() == ticket; });
}

// Works from any position: with 0, 1, 2 queued, if 1 leaves first, 2 reaches the front once 0
// leaves. An absent ticket is ignored.
void IntakeQueue::leave(std::uint64_t ticket) {
  {
    std::lock_guard l(m_);
    std::erase(queue_, ticket);
  }
  // All waiters share one condition variable, so waking just one might pick a ticket whose turn
  // has not come.
  cv_.notify_all();
}

// Turns invoke's false into a not-found answer, so the caller need not handle unknown names
// itself.
void Dispatcher::call(std::string_view name, std::string_view args_json, Respond respond) {
  if (!invoke(name, args_json, respond)) respond(fail(command_not_found(name)));
}

}  // namespace app
