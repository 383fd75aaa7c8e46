// The command catalogue: every page command declared once, by its name, its argument record, its
// result and how it runs. The dispatcher, the development host (`zolt_devhost --catalogue`) and the
// page tests' fake backend all follow from it.
//
// A command is a body over its argument record (its area's commands.hpp):
//
//     struct MessagesArgs {
//       std::string conversation;
//       static constexpr auto keys() { return std::tuple{key("conversation", &MessagesArgs::conversation)}; }
//     };
//     Result<Message::List> messages(const Call&, Session&, MessagesArgs&);
//
// and one line of its area's table (src/<area>/table.cpp): `declare<commands::messages>("messages")`,
// which catalogue.cpp joins with the others. How it runs follows from the body's signature:
// `(const Call&, A&)` alone, `(const Call&, Session&, A&)` with the session, `(const Call&, Locked&,
// A&)` with the session and the client-state lock held.
// The frame around every body reads the record key by key in the order `keys` gives (the first
// argument error ends the call; nothing else runs), runs the record's `check` when it has one (the
// checks that need no client state: a text it answers refuses the call), takes the session when
// the command needs one
// ("not signed in"), holds the client-state lock when the command runs locked, and writes the
// body's result as the JSON answer once the lock is released.
//
// Record members: std::string, bool, std::uint64_t, std::uint32_t, std::vector<std::string> and
// nlohmann::json are required; so is any other type the JSON records read (an enumerated word such
// as a `TeamRole`, a record such as `TeamSettings`), decoded by its own reader; std::optional<T> of
// those is optional (absent and null both mean no value); `Secret` is a required text moved out of
// the argument object.
#pragma once

#include <array>
#include <expected>
#include <jsonrec/jsonrec.hpp>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/lib/app.hpp"
#include "app/lib/dispatch.hpp"
#include "crypto/bytes.hpp"
#include "zolt_client/records/message/conversation.hpp"
#include "zolt_client/records/message/message.hpp"
#include "zolt_client/records/team/log_store.hpp"

namespace app {

// A body's outcome: its result, or the failure that rejects the page's promise.
template <class R>
using Result = std::expected<R, Failure>;

// The result of a command that only acts: answered as null.
struct Null {};

// The result of a command that answers raw bytes, held as its answer (dispatch.hpp: `is_binary`):
// the mark, then the bytes, so a large read is written once, where the host sends it from.
class Binary {
 public:
  explicit Binary(crypto::ByteView bytes);
  // `n` bytes for the command to write through `bytes`.
  static Binary sized(std::size_t n);
  std::span<std::uint8_t> bytes();
  std::string take() && { return std::move(answer_); }

 private:
  Binary() = default;
  std::string answer_;
};

// A required text that is a secret (a password): the command's copy is the only one, wiped here.
struct Secret {
  std::string text;
  Secret() = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret();
};

// The record of a command without arguments.
struct NoArgs {
  static constexpr auto keys() { return std::tuple{}; }
};

// One argument: its key in the argument object and the record member it fills.
template <class A, class T>
struct Key {
  std::string_view name;
  T A::*member;
};
template <class A, class T>
constexpr Key<A, T> key(std::string_view name, T A::*member) {
  return {name, member};
}

// Where a body runs, beside the thread `Mode` gives; read from the body's signature.
enum class Runs : std::uint8_t {
  alone,    // without the frame's session: the body takes the session mutex or the session itself
  session,  // with the session; the body's client operations take the client-state lock themselves
  locked,   // with the session and the client-state lock held for the whole body
};

// What a body that runs under the client-state lock is handed: the session, and its state, which
// the frame holds locked until the body returns.
struct Locked {
  Session& session;
  zolt_client::State& state;
};

// The shape of a value as the page's bindings give it (jsonrec/shape.hpp).
using ShapeFn = nlohmann::json (*)(jsonrec::Shapes&);

// One argument as the catalogue lists it.
struct ArgKey {
  std::string_view name;
  bool required;
  ShapeFn shape;
};

// One command of the catalogue.
struct Declared {
  Command command;
  Runs runs;
  std::span<const ArgKey> args;
  ShapeFn result;  // what the answer holds
};

// Every page command.
std::span<const Declared> catalogue();
// Names the page may call before the command is built: the dispatcher answers each with
// `not_yet_text`. The list shrinks to empty.
std::span<const std::string_view> not_yet();
// "{name} is not available in this version yet"
std::string not_yet_text(std::string_view name);
// The catalogue as JSON: {"commands": [{"name", "runs", "thread", "args": [{"key", "required",
// "shape"}], "result": shape}], "shapes": the records and unions the shapes name, "failure_codes":
// every code a failure may carry, "not_yet": [names], "not_yet_text": the answer with "{}" for the
// name}; shapes as jsonrec/shape.hpp gives them, a raw binary answer as "binary" and a command that
// only acts as "null".
std::string catalogue_json();
// The page's command bindings from the catalogue: a TypeScript declaration of every command's
// argument keys (required or optional) and of its answer's shape, and of a failure's codes.
std::string bindings_ts();

namespace frame {

template <class T>
struct Optional : std::false_type {};
template <class T>
struct Optional<std::optional<T>> : std::true_type {
  using Value = T;
};

// The types `Args` reads itself; any other is read by its JSON reader here.
template <class T>
inline constexpr bool kPlain =
    std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_same_v<T, std::uint64_t> ||
    std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::vector<std::string>> ||
    std::is_same_v<T, nlohmann::json>;

// An optional of a type `Args` does not read itself.
template <class T>
inline constexpr bool kOtherOptional = false;
template <class T>
inline constexpr bool kOtherOptional<std::optional<T>> = !kPlain<T>;

template <class T>
[[nodiscard]] jsonrec::Result<T> decode(const nlohmann::json& v) {
  if constexpr (requires { T::from_value(v); })
    return T::from_value(v);
  else
    return jsonrec::from_value<T>(v);
}

template <class T>
[[nodiscard]] std::expected<std::optional<T>, std::string> read_other(const Args& args, std::string_view key,
                                                                      bool required) {
  const nlohmann::json* v = args.find(key);
  if (!v || (!required && v->is_null())) {
    if (required) return std::unexpected(args.missing(key));
    return std::optional<T>();
  }
  auto r = decode<T>(*v);
  if (!r) return std::unexpected(args.invalid(key, r.error()));
  return std::optional<T>(std::move(*r));
}

template <class A, class T>
bool read_one(const Args& args, A& out, const Key<A, T>& k, std::optional<std::string>& error) {
  if constexpr (std::is_same_v<T, Secret>) {
    auto v = args.take_secret(k.name);
    if (!v) return error = std::move(v.error()), false;
    (out.*k.member).text.swap(*v);
  } else if constexpr (kOtherOptional<T>) {
    auto v = read_other<typename Optional<T>::Value>(args, k.name, false);
    if (!v) return error = std::move(v.error()), false;
    out.*k.member = std::move(*v);
  } else if constexpr (Optional<T>::value) {
    auto v = args.get_optional<typename Optional<T>::Value>(k.name);
    if (!v) return error = std::move(v.error()), false;
    out.*k.member = std::move(*v);
  } else if constexpr (!kPlain<T>) {
    auto v = read_other<T>(args, k.name, true);
    if (!v) return error = std::move(v.error()), false;
    out.*k.member = std::move(**v);
  } else {
    auto v = args.get<T>(k.name);
    if (!v) return error = std::move(v.error()), false;
    out.*k.member = std::move(*v);
  }
  return true;
}

inline constexpr std::size_t kMaxIdBytes = 256, kMaxAccountBytes = 320;
// Every id a command takes has a bound, checked by its key before the command runs: a message id
// ("message", "replyTo", "thread", "root", "around", "before", each of "ids") is one as messages
// carry them (`zolt_client::text::is_token_id`; empty is left to the command); an account at most
// `kMaxAccountBytes`; any other id ("id", "conversation", "team", "channel") at most `kMaxIdBytes`.
// The refusal names the key.
std::optional<std::string> id_out_of_bounds(std::string_view key, std::string_view value);

template <class T>
std::optional<std::string> bound_of(std::string_view key, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return id_out_of_bounds(key, v);
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    return v ? id_out_of_bounds(key, *v) : std::nullopt;
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    for (const std::string& e : v)
      if (auto error = id_out_of_bounds(key, e)) return error;
    return std::nullopt;
  } else if constexpr (std::is_same_v<T, std::optional<std::vector<std::string>>>) {
    return v ? bound_of(key, *v) : std::nullopt;
  } else {
    return std::nullopt;
  }
}
template <class A>
std::optional<std::string> bounds_of(const A& args) {
  std::optional<std::string> error;
  std::apply([&](const auto&... k) { (void)((error = bound_of(k.name, args.*k.member)) || ...); }, A::keys());
  return error;
}

// The argument record, key after key; the first failure is the answer.
template <class A>
std::optional<std::string> read_args(const Args& args, A& out) {
  std::optional<std::string> error;
  std::apply([&](const auto&... k) { (void)(read_one(args, out, k, error) && ...); }, A::keys());
  return error;
}

// What an argument or an answer holds.
template <class T>
nlohmann::json shape_of(jsonrec::Shapes& shapes) {
  if constexpr (std::is_same_v<T, Null>)
    return "null";
  else if constexpr (std::is_same_v<T, Binary>)
    return "binary";
  else if constexpr (std::is_same_v<T, Secret>)
    return "string";
  else if constexpr (jsonrec::Codable<T>)
    return jsonrec::describe<T>(shapes);
  else
    return "any";
}
// An argument's value: an optional one is absent or null when it has none, and its value's shape.
template <class T>
nlohmann::json arg_shape(jsonrec::Shapes& shapes) {
  if constexpr (Optional<T>::value)
    return shape_of<typename Optional<T>::Value>(shapes);
  else
    return shape_of<T>(shapes);
}

template <class A>
constexpr auto arg_keys() {
  return std::apply(
      [](const auto&... k) {
        return std::array<ArgKey, sizeof...(k)>{
            ArgKey{k.name, !Optional<std::remove_cvref_t<decltype(std::declval<A>().*k.member)>>::value,
                   &arg_shape<std::remove_cvref_t<decltype(std::declval<A>().*k.member)>>}...};
      },
      A::keys());
}
template <class A>
inline constexpr auto kArgKeys = arg_keys<A>();

template <class F>
struct BodyOf;
template <class R, class A>
struct BodyOf<Result<R> (*)(const Call&, A&)> {
  using Record = A;
  using Reply = R;
  static constexpr Runs runs = Runs::alone;
};
template <class R, class A>
struct BodyOf<Result<R> (*)(const Call&, Session&, A&)> {
  using Record = A;
  using Reply = R;
  static constexpr Runs runs = Runs::session;
};
template <class R, class A>
struct BodyOf<Result<R> (*)(const Call&, Locked&, A&)> {
  using Record = A;
  using Reply = R;
  static constexpr Runs runs = Runs::locked;
};

// The catalogue's word for how a command runs.
constexpr std::string_view runs_word(Runs runs) {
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

std::string reply_json(const Null&);
std::string reply_json(Binary&& b);
std::string reply_json(const std::vector<zolt_client::ConversationInfo>& list);
std::string reply_json(const zolt_client::Message::List& list);
std::string reply_json(const zolt_client::Message& m);
std::string reply_json(const std::vector<zolt_client::AuditEntry>& list);
template <class R>
std::string reply_json(const R& r) {
  if constexpr (requires(std::string & out) { r.serialize(out); }) {
    std::string out;
    r.serialize(out);
    return out;
  } else {
    return jsonrec::to_string(r);
  }
}

template <auto Body>
[[nodiscard]] Answer run(const Call& call) {
  using B = BodyOf<decltype(Body)>;
  constexpr Runs runs = B::runs;
  typename B::Record args{};
  if (auto error = read_args(call.args, args)) return fail(Failure(std::move(*error), kInvalidArgsCode));
  if (auto error = bounds_of(args)) return fail(Failure(std::move(*error), kInvalidArgsCode));
  if constexpr (requires { args.check(); })
    if (auto error = args.check()) return fail(std::move(*error));
  auto result = [&] {
    if constexpr (runs == Runs::alone) {
      return Body(call, args);
    } else {
      auto taken = call.app.state().session_at_work();
      using R = Result<typename B::Reply>;
      if (!taken) return R(std::unexpect, std::move(taken.error()));
      auto& [session, held] = *taken;
      R answer = [&] {
        if constexpr (runs == Runs::locked) {
          std::lock_guard lock(session.state->lock);
          Locked locked{session, session.state->state};
          return Body(call, locked, args);
        } else {
          return Body(call, session, args);
        }
      }();
      // Signed out while this was at work: its state is gone, and that is what it answers.
      if (!answer && held.signed_out()) return R(std::unexpect, Failure(std::string(kSignedOutMeanwhile)));
      return answer;
    }
  }();
  if (!result) return fail(std::move(result.error()));
  return reply_json(std::move(*result));
}

}  // namespace frame

// One line of the catalogue.
template <auto Body>
constexpr Declared declare(std::string_view name, Mode mode = Mode::task, Intake intake = Intake::any) {
  using B = frame::BodyOf<decltype(Body)>;
  return {{name, mode, &frame::run<Body>, intake},
          B::runs,
          frame::kArgKeys<typename B::Record>,
          &frame::shape_of<typename B::Reply>};
}

}  // namespace app
