// The dispatcher's argument rules, its table lookup and where commands run; the shared state's
// session copy and wake-up signals.
#include "app/lib/dispatch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "app/lib/app.hpp"
#include "app/lib/catalogue.hpp"
#include "app_support.hpp"

namespace {

using app::Answer;
using app::Call;
using app::Command;
using app::Mode;

// Turns the result of reading one argument into a command's answer. A failed read passes its error
// on unchanged, so the tests can compare the whole message; a value is written as JSON text, so
// the string hi answers with its quotes around it.
template <class T>
Answer as_answer(const std::expected<T, std::string>& v) {
  if (!v) return std::unexpected(v.error());
  return nlohmann::json(*v).dump();
}
// The more specialised overload, which the compiler picks when the argument is optional. The outer
// layer tells whether the read failed, the inner one whether there was a value.
template <class T>
Answer as_answer(const std::expected<std::optional<T>, std::string>& v) {
  if (!v) return std::unexpected(v.error());
  // One star reaches the optional, two reach the value inside it. An absent ttl and a null ttl
  // both end here as the text null, while 0 is a value and answers 0.
  return *v ? nlohmann::json(**v).dump() : std::string("null");
}

// Test commands that answer the argument they read.
const Command kTable[] = {
    {"text", Mode::task, [](const Call& c) { return as_answer(c.args.get<std::string>("text")); }},
    {"flag", Mode::task, [](const Call& c) { return as_answer(c.args.get<bool>("verified")); }},
    {"ttl", Mode::task, [](const Call& c) { return as_answer(c.args.get_optional<std::uint64_t>("ttl")); }},
    {"count", Mode::task, [](const Call& c) { return as_answer(c.args.get<std::uint32_t>("n")); }},
    {"accounts", Mode::task,
     [](const Call& c) { return as_answer(c.args.get<std::vector<std::string>>("accounts")); }},
    {"reply", Mode::task,
     [](const Call& c) { return as_answer(c.args.get_optional<std::string>("replyTo")); }},
    {"value", Mode::task, [](const Call& c) { return as_answer(c.args.get<nlohmann::json>("v")); }},
    {"two", Mode::task,
     [](const Call& c) -> Answer {
       // The label is not read until home has been read without error, so the order of these two
       // reads decides which missing key is named: arguments holding just a label fail on home.
       auto a = c.args.get<std::string>("home");
       if (!a) return std::unexpected(a.error());
       auto b = c.args.get<std::string>("label");
       if (!b) return std::unexpected(b.error());
       return nlohmann::json(*a + *b).dump();
     }},
    {"here", Mode::main_thread,
     [](const Call&) -> Answer {
       // A thread id has no JSON form but can be streamed, so its printed form is the answer. The
       // test that calls this prints its own id the same way and compares the two texts.
       std::ostringstream id;
       id << std::this_thread::get_id();
       return nlohmann::json(id.str()).dump();
     }},
};

// One row of the table below. The arguments stay raw text because a JSON value built in C++ could
// not hold what some rows are about, such as a key given twice or 3e2 as it was typed.
struct ArgCase {
  const char* command;
  const char* args;
  Answer answer;
};

using app_test::bad;

// Sends each row through the dispatcher and compares the whole answer, value or error. The wording
// follows one rule: a value of the wrong JSON type is an "invalid type", while a whole number
// outside the range is an "invalid value". So 300.0 fails for u64 by its type, and 4294967296
// fails for u32 by its value, being one more than the largest that fits.
TEST(Dispatcher, ArgumentRules) {
  const ArgCase cases[] = {
      // texts
      {"text", R"({"text":"hi"})", R"("hi")"},
      {"text", R"({"text":""})", R"("")"},
      {"text", R"({})",
       bad("invalid args `text` for command `text`: command text missing required key text")},
      {"text", R"({"text":null})",
       bad("invalid args `text` for command `text`: invalid type: null, expected a string")},
      {"text", R"({"text":5})",
       bad("invalid args `text` for command `text`: invalid type: integer `5`, expected a string")},
      {"text", R"({"text":["a"]})",
       bad("invalid args `text` for command `text`: invalid type: sequence, expected a string")},
      // a key given twice: the generic value keeps the last
      {"text", R"({"text":"a","text":"b"})", R"("b")"},
      // anything but an object holds no keys
      {"text", "[]", bad("invalid args `text` for command `text`: command text missing required key text")},
      {"text", "null", bad("invalid args `text` for command `text`: command text missing required key text")},
      // booleans
      {"flag", R"({"verified":true})", "true"},
      {"flag", R"({"verified":1})",
       bad("invalid args `verified` for command `flag`: invalid type: integer `1`, expected a boolean")},
      {"flag", R"({"verified":"true"})",
       bad(R"(invalid args `verified` for command `flag`: invalid type: string "true", expected a boolean)")},
      // optional unsigned: absent and null are no value
      {"ttl", R"({})", "null"},
      {"ttl", R"({"ttl":null})", "null"},
      {"ttl", R"({"ttl":0})", "0"},
      {"ttl", R"({"ttl":300})", "300"},
      {"ttl", R"({"ttl":18446744073709551615})", "18446744073709551615"},
      {"ttl", R"({"ttl":-1})",
       bad("invalid args `ttl` for command `ttl`: invalid value: integer `-1`, expected u64")},
      {"ttl", R"({"ttl":3.5})",
       bad("invalid args `ttl` for command `ttl`: invalid type: floating point `3.5`, expected u64")},
      {"ttl", R"({"ttl":300.0})",
       bad("invalid args `ttl` for command `ttl`: invalid type: floating point `300.0`, expected u64")},
      {"ttl", R"({"ttl":3e2})",
       bad("invalid args `ttl` for command `ttl`: invalid type: floating point `300.0`, expected u64")},
      {"ttl", R"({"ttl":"300"})",
       bad(R"(invalid args `ttl` for command `ttl`: invalid type: string "300", expected u64)")},
      {"ttl", R"({"ttl":true})",
       bad("invalid args `ttl` for command `ttl`: invalid type: boolean `true`, expected u64")},
      // 32-bit range
      {"count", R"({"n":4294967295})", "4294967295"},
      {"count", R"({"n":4294967296})",
       bad("invalid args `n` for command `count`: invalid value: integer `4294967296`, expected u32")},
      // lists: the first element that does not read fails the argument
      {"accounts", R"({"accounts":[]})", "[]"},
      {"accounts", R"({"accounts":["a@h.x","b@h.x"]})", R"(["a@h.x","b@h.x"])"},
      {"accounts", R"({"accounts":["a@h.x",1]})",
       bad("invalid args `accounts` for command `accounts`: invalid type: integer `1`, expected a string")},
      {"accounts", R"({"accounts":"a@h.x"})",
       bad(R"(invalid args `accounts` for command `accounts`: invalid type: string "a@h.x", expected a sequence)")},
      // camel-case keys: the snake-case spelling is not seen
      {"reply", R"({"replyTo":"ab"})", R"("ab")"},
      {"reply", R"({"replyTo":null})", "null"},
      {"reply", R"({"reply_to":"ab"})", "null"},
      // a free value takes anything, null included, but must be present
      {"value", R"({"v":null})", "null"},
      {"value", R"({"v":{"a":[1]}})", R"({"a":[1]})"},
      {"value", R"({})", bad("invalid args `v` for command `value`: command value missing required key v")},
      // the first missing argument is named, in the order the body reads them
      {"two", R"({"home":"h"})",
       bad("invalid args `label` for command `two`: command two missing required key label")},
      {"two", R"({"label":"l"})",
       bad("invalid args `home` for command `two`: command two missing required key home")},
  };
  // The order of these three declarations matters: locals are destroyed in reverse, so the
  // dispatcher goes before the backend it was given, and the backend before its host.
  app_test::TestHost host;
  app::App backend(host);
  app::Dispatcher dispatcher(backend, {kTable});
  for (const auto& c : cases) {
    // Names the row in a failure message, since all rows share the one check below.
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    EXPECT_EQ(app_test::call(dispatcher, c.command, c.args), c.answer);
  }
}

// The text stops right after the colon, so parsing fails before a key can be looked up. The error
// therefore names the command but no argument, unlike the messages in ArgumentRules.
TEST(Dispatcher, ArgumentTextThatDoesNotParseIsRefused) {
  app_test::TestHost host;
  app::App backend(host);
  app::Dispatcher dispatcher(backend, {kTable});
  auto a = app_test::call(dispatcher, "text", R"({"text":)");
  // Has to stop the test on failure, because asking a successful answer for its error is
  // undefined.
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().text().starts_with("invalid args for command `text`: EOF while parsing a value"))
      << a.error();
}

TEST(Dispatcher, NamesMatchExactly) {
  app_test::TestHost host;
  app::App backend(host);
  app::Dispatcher dispatcher(backend, {kTable});
  // Near misses of "text": another case, a space on either side, one letter short, one letter
  // long, and no name.
  for (const char* name : {"Text", "text ", " text", "tex", "texts", ""}) {
    SCOPED_TRACE(name);
    bool responded = false;
    // For an unknown name invoke returns false and leaves the callback alone; call turns the same
    // case into an error answer. Code using invoke must check the result, or it would wait for an
    // answer that does not come.
    EXPECT_FALSE(dispatcher.invoke(name, "{}", [&](Answer) { responded = true; }));
    EXPECT_FALSE(responded);
    EXPECT_EQ(app_test::call(dispatcher, name, "{}"), bad("Command " + std::string(name) + " not found"));
  }
}

// Holds a task inside its body while a main-thread command is called. This shows two things at
// once: invoke does not wait for a task, and a main-thread command has answered on the caller's
// own thread by the time invoke returns.
TEST(Dispatcher, TasksRunOnTheirOwnThreadsMainThreadCommandsBeforeReturning) {
  app_test::TestHost host;
  app::App backend(host);
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> inside{false};
  // Needs no lock: the task writes it before it sets inside, and the test reads it after seeing
  // inside become true, so the atomic orders the two.
  std::thread::id task_thread;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The lambda in the table captures nothing, so it cannot reach the test's locals itself. It can
  // name a static without capturing it, and the function stored here holds the references.
  static std::function<Answer()> hook;
  hook = [&]() -> Answer {
    task_thread = std::this_thread::get_id();
    inside = true;
    released.wait();
    return app::null_answer();
  };
  const Command table[] = {{"wait", Mode::task, [](const Call&) { return hook(); }}};
  // Two tables in one dispatcher: "wait" is found in the first and "here" in the second.
  app::Dispatcher dispatcher(backend, {table, kTable});

  std::promise<Answer> answered;
  ASSERT_TRUE(dispatcher.invoke("wait", "{}", [&](Answer a) { answered.set_value(std::move(a)); }));
  // invoke returned while the task still waits
  while (!inside) std::this_thread::yield();
  EXPECT_NE(task_thread, caller);

  Answer here;
  bool done = false;
  // Called while the other task is still blocked. A plain bool is enough for done, because the
  // callback runs on this thread before invoke returns.
  ASSERT_TRUE(dispatcher.invoke("here", "{}", [&](Answer a) {
    here = std::move(a);
    done = true;
  }));
  EXPECT_TRUE(done);  // answered before invoke returned
  std::ostringstream id;
  id << caller;
  EXPECT_EQ(here, nlohmann::json(id.str()).dump());

  release.set_value();
  // Waits for the task's callback, so the body has returned from the hook by the next line.
  EXPECT_EQ(answered.get_future().get(), "null");
  // The static outlives this test, and the function in it refers to the test's locals. It is
  // emptied once the task has answered, not earlier, since the task would still be running it.
  hook = nullptr;
}

TEST(Dispatcher, CallsInFlightTogetherBothAnswer) {
  app_test::TestHost host;
  app::App backend(host);
  // Each call waits until the other is inside too: they can only both answer if they run at once.
  static std::mutex m;
  // These are static so that the lambda in the table can use them without a capture. The count is
  // set back to 0 below because a static keeps its value if the test is run again in the same
  // process.
  static std::condition_variable cv;
  static int inside = 0;
  inside = 0;
  const Command table[] = {{"meet", Mode::task, [](const Call&) -> Answer {
                              std::unique_lock l(m);
                              ++inside;
                              cv.notify_all();
                              // Waiting gives up the mutex, which lets the second call in. If
                              // calls ran one after the other, the first would time out after ten
                              // seconds with the count at 1 and answer "alone"; the limit turns a
                              // hang into a failure.
                              if (!cv.wait_for(l, std::chrono::seconds(10), [] { return inside == 2; }))
                                return bad("alone");
                              return app::null_answer();
                            }}};
  app::Dispatcher dispatcher(backend, {table});
  std::promise<Answer> a, b;
  dispatcher.call("meet", "{}", [&](Answer x) { a.set_value(std::move(x)); });
  dispatcher.call("meet", "{}", [&](Answer x) { b.set_value(std::move(x)); });
  EXPECT_EQ(a.get_future().get(), "null");
  EXPECT_EQ(b.get_future().get(), "null");
}

// The task blocks until it is asked to stop, so the test can finish just if shutdown passes the
// request on through the call's stop token and then waits for the task to end.
TEST(Dispatcher, ShutdownStopsAndJoinsTasksAndRefusesNewOnes) {
  app_test::TestHost host;
  app::App backend(host);
  static std::atomic<bool> started{false};
  started = false;
  const Command table[] = {{"block", Mode::task, [](const Call& c) -> Answer {
                              started = true;
                              std::mutex m;
                              // The "any" kind is needed because its wait accepts a stop token.
                              // The predicate is false each time, so a notification or a spurious
                              // wake-up does not end the wait.
                              std::condition_variable_any cv;
                              std::unique_lock l(m);
                              // waits until shutdown asks it to stop
                              cv.wait(l, c.stop, [] { return false; });
                              return bad("stopped");
                            }}};
  app::Dispatcher dispatcher(backend, {table});
  std::atomic<int> answers{0};
  // Written by the task's callback before it raises the count, and read after shutdown has joined
  // the task, so it needs no lock of its own.
  Answer first;
  dispatcher.call("block", "{}", [&](Answer a) {
    first = std::move(a);
    ++answers;
  });
  while (!started) std::this_thread::yield();
  // Called once the body has begun; otherwise the task might be stopped before it reached its
  // wait, and the test would prove less.
  backend.shutdown();
  // joined: the task has answered by the time shutdown returns
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(first, bad("stopped"));
  // A late call still gets an answer, with the dispatcher's own text in place of the body's
  // "stopped".
  EXPECT_EQ(app_test::call(dispatcher, "block", "{}"), bad("the program is closing"));
}

// Keeps two lists apart. A name that is announced but not built has no command behind it, yet its
// answer differs from that of a name nobody declared; a name in the catalogue must be found by a
// dispatcher made without tables.
TEST(Catalogue, NamesNotBuiltYetAnswerClearlyAndUnknownNamesAreNotFound) {
  app_test::TestHost host;
  app::App backend(host);
  app::Dispatcher dispatcher(backend);
  for (std::string_view name : app::not_yet()) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(dispatcher.has(name));
    EXPECT_EQ(app_test::call(dispatcher, name, "{}"),
              bad(std::string(name) + " is not available in this version yet"));
  }
  EXPECT_EQ(app_test::call(dispatcher, "no_such_command", "{}"), bad("Command no_such_command not found"));
  for (const app::Declared& d : app::catalogue()) {
    EXPECT_TRUE(dispatcher.has(d.command.name)) << d.command.name;
  }
}

// The client error of each kind, by its number (a body that fails as the call asks).
zolt_client::Error error_of_kind(std::uint32_t n) {
  using zolt_client::Error;
  // The number comes from JSON and may match no kind. There is no default case, so a compiler can
  // warn when a new kind is left out, and a number outside the list falls through to the last
  // return.
  switch (static_cast<Error::Kind>(n)) {
    case Error::Kind::Network:
      return Error::network("connection refused");
    case Error::Kind::NotAuthorized:
      return Error::not_authorized("bad token");
    case Error::Kind::Server:
      return Error::server(503, "busy");
    case Error::Kind::Conflict:
      return Error::conflict();
    case Error::Kind::NotFound:
      return Error::not_found();
    case Error::Kind::Protocol:
      return Error::protocol("bad response: not JSON");
    case Error::Kind::Security:
      return Error::security("signature does not verify");
    case Error::Kind::KeyChanged:
      return Error::key_changed("bob@zolt.test");
    case Error::Kind::Crypto:
      return Error::crypto("no such conversation");
    case Error::Kind::Storage:
      return Error::storage("disk full");
    case Error::Kind::Invalid:
      // An Invalid error shows its text with no prefix, so this one reads just like a Queued
      // error. A code worked out from the text would come out wrong here.
      return Error::invalid("queued: only a text that looks queued");
    case Error::Kind::Queued:
      return Error::queued("network: timed out");
  }
  return Error::invalid("no such kind");
}

// Pairs the JSON key "kind" with the member it fills. A value that does not fit, such as "one", is
// refused as invalid_args and the body does not run.
struct KindArgs {
  std::uint32_t kind = 0;
  static constexpr auto keys() { return std::tuple{app::key("kind", &KindArgs::kind)}; }
};
app::Result<app::Null> fail_with_kind(const Call&, KindArgs& args) {
  return app::fail(error_of_kind(args.kind));
}

// A command's failure reaches the host as its text, exactly as the error displays it, and beside it
// the code the page decides by: the kind of the client error, whatever its text says, or the
// dispatcher's own.
TEST(Failure, EachKindOfErrorAnswersItsCodeBesideItsText) {
  const struct {
    zolt_client::Error::Kind kind;
    const char* code;
    const char* text;
  } cases[] = {
      {zolt_client::Error::Kind::Network, "network", "network: connection refused"},
      {zolt_client::Error::Kind::NotAuthorized, "not_authorized", "not authorized: bad token"},
      {zolt_client::Error::Kind::Server, "server", "server error 503: busy"},
      {zolt_client::Error::Kind::Conflict, "conflict",
       "conflict: another change reached the server first; try again"},
      {zolt_client::Error::Kind::NotFound, "not_found", "not found"},
      {zolt_client::Error::Kind::Protocol, "protocol", "protocol: bad response: not JSON"},
      {zolt_client::Error::Kind::Security, "security", "security: signature does not verify"},
      {zolt_client::Error::Kind::KeyChanged, "key_changed",
       "bob@zolt.test's keys changed; compare safety numbers, then accept the change to keep messaging"},
      {zolt_client::Error::Kind::Crypto, "crypto", "crypto: no such conversation"},
      {zolt_client::Error::Kind::Storage, "storage", "storage: disk full"},
      {zolt_client::Error::Kind::Invalid, "invalid", "queued: only a text that looks queued"},
      {zolt_client::Error::Kind::Queued, "queued", "queued: network: timed out"},
  };
  // Wraps the typed body in a function of the shape the table stores; the wrapper reads the
  // arguments into KindArgs first.
  const Command table[] = {{"fails", Mode::task, &app::frame::run<&fail_with_kind>}};
  app_test::TestHost host;
  app::App backend(host);
  app::Dispatcher dispatcher(backend, {table});
  // Two kinds sharing a code would leave this set too small. The size check at the end counts on
  // Queued being the last kind and on numbering from zero, so a kind added after it must change
  // that check too.
  std::set<std::string> codes;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Checks the helper first: if it built the wrong kind, the code compared below would say
    // nothing about the kind in this row.
    EXPECT_EQ(error_of_kind(static_cast<std::uint32_t>(c.kind)).kind(), c.kind);
    const Answer a = app_test::call(dispatcher, "fails", R"({"kind":)" + std::to_string(int(c.kind)) + "}");
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().code(), c.code);
    EXPECT_EQ(a.error().text(), c.text);
    codes.insert(c.code);
  }
  // every kind, each with a code of its own
  EXPECT_EQ(codes.size(), std::size_t(zolt_client::Error::Kind::Queued) + 1);

  // The dispatcher's own: a name it lacks and arguments it cannot read.
  const Answer unknown = app_test::call(dispatcher, "Fails", "{}");
  EXPECT_EQ(unknown, bad("Command Fails not found"));
  EXPECT_EQ(unknown.error().code(), "unknown_command");
  app::Dispatcher product(backend);
  // Three ways to be unreadable: a value of the wrong type, a missing key, and text that is not
  // JSON. The page sees the same code for each.
  for (const char* args : {R"({"kind":"one"})", "{}", "{"}) {
    SCOPED_TRACE(args);
    const Answer refused = app_test::call(dispatcher, "fails", args);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().text().starts_with("invalid args")) << refused.error();
    EXPECT_EQ(refused.error().code(), "invalid_args");
  }
  const Answer missing = app_test::call(product, "messages", "{}");
  EXPECT_EQ(missing,
            bad("invalid args `conversation` for command `messages`: command messages missing required key "
                "conversation"));
  EXPECT_EQ(missing.error().code(), "invalid_args");
  // and the codes the catalogue lists for the page
  const auto listed = app::failure_codes();
  for (const std::string& c : codes) EXPECT_NE(std::find(listed.begin(), listed.end(), c), listed.end()) << c;
  for (std::string_view own :
       {"unknown_command", "not_yet", "invalid_args", "already_signed_in", "state_damaged", "state_older",
        "state_log_missing", "state_other_key", "not_downloaded"})
    EXPECT_NE(std::find(listed.begin(), listed.end(), own), listed.end()) << own;
}

TEST(Catalogue, ListsEachCommandsArgumentKeysInReadingOrder) {
  // Returns a pointer into the catalogue, or null for an unknown name. The pointer is used after
  // the loop has ended, so the catalogue's elements must live on.
  auto find = [](std::string_view name) -> const app::Declared* {
    for (const app::Declared& d : app::catalogue())
      if (d.command.name == name) return &d;
    return nullptr;
  };
  auto keys = [](const app::Declared* d) {
    std::vector<std::pair<std::string, bool>> out;
    for (const app::ArgKey& a : d->args) out.emplace_back(a.name, a.required);
    return out;
  };
  using Keys = std::vector<std::pair<std::string, bool>>;
  // The keys helper follows the pointer without a check, so the names are proved to exist before
  // it is used.
  ASSERT_TRUE(find("sign_in") && find("search_messages") && find("set_disappearing") && find("status"));
  EXPECT_EQ(keys(find("sign_in")),
            (Keys{{"home", true}, {"username", true}, {"password", true}, {"label", true}}));
  EXPECT_EQ(keys(find("search_messages")), (Keys{{"query", true}, {"conversation", false}}));
  EXPECT_EQ(keys(find("set_disappearing")), (Keys{{"conversation", true}, {"ttl", false}}));
  EXPECT_EQ(keys(find("status")), Keys{});
  // The JSON form is compared by its counts and by the sentence for unbuilt commands, where {}
  // stands in place of the command's name.
  const nlohmann::json json = nlohmann::json::parse(app::catalogue_json());
  EXPECT_EQ(json["commands"].size(), app::catalogue().size());
  EXPECT_EQ(json["not_yet"].size(), app::not_yet().size());
  EXPECT_EQ(json["not_yet_text"], "{} is not available in this version yet");
}

TEST(AppState, NoSessionIsNotSignedIn) {
  app::AppState st;
  auto s = st.current_session();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "not signed in");
}

TEST(AppState, SessionCopiesShareTheHandles) {
  app::AppState st;
  app::Session s;
  s.device_id = "ann@h.x/desk-000000";
  s.state = std::make_shared<zolt_client::SharedState>();
  st.session = s;
  auto copy = st.current_session();
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->device_id, s.device_id);
  EXPECT_EQ(copy->state.get(), s.state.get());
  // a copy stays usable after the session is taken out
  st.session.reset();
  // Counting the owners: s, the stored session and the copy make three, the reset leaves two, and
  // this leaves the copy alone with one.
  s = {};
  EXPECT_EQ(copy->state.use_count(), 1);
}

TEST(AppState, CommandWaitsForARestoreThatHoldsTheSessionLock) {
  app::AppState st;
  // Taken before the other thread starts, so the command cannot get in ahead of the restore.
  std::unique_lock restore(st.session_mutex);
  auto waiting = std::async(std::launch::async, [&] { return st.current_session(); });
  // A timeout means the call is still blocked. A thread that is slow to start gives the same
  // result, so a busy machine does not fail this check.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Filled in while the lock is held, so the waiting command finds the new session and does not
  // answer "not signed in".
  st.session.emplace().device_id = "ann@h.x/desk-000000";
  restore.unlock();
  auto got = waiting.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->device_id, "ann@h.x/desk-000000");
}

TEST(WakeSignal, KeepsOneRaise) {
  using namespace std::chrono_literals;
  app::WakeSignal a, b;
  std::stop_source stop;
  a.raise();
  a.raise();
  EXPECT_TRUE(a.wait(stop.get_token(), 5s));     // the kept raise ends the wait at once
  EXPECT_FALSE(a.wait(stop.get_token(), 20ms));  // two raises counted as one
  b.raise();
  // Signal a has nothing pending by now, so the wait ends through b, and ending it uses up b's
  // raise.
  EXPECT_TRUE(app::WakeSignal::wait_any({&a, &b}, stop.get_token(), 5s));
  EXPECT_FALSE(b.wait(stop.get_token(), 1ms));  // that raise was taken
}

TEST(WakeSignal, RaiseWakesAWaiterAndStopEndsAWait) {
  using namespace std::chrono_literals;
  app::WakeSignal a, b;
  std::stop_source stop;
  auto woken = std::async(std::launch::async, [&] {
    return app::WakeSignal::wait_any({&a, &b}, stop.get_token(), 30s);
  });
  // Gives the waiter time to begin. If it is late, the test still passes, because a raise is kept
  // until someone waits for it.
  std::this_thread::sleep_for(20ms);
  b.raise();
  EXPECT_TRUE(woken.get());

  auto stopped = std::async(std::launch::async, [&] { return a.wait(stop.get_token(), 30s); });
  std::this_thread::sleep_for(20ms);
  // A wait ended by a stop returns false, as one that runs out of time does; true is kept for a
  // raise.
  stop.request_stop();
  EXPECT_FALSE(stopped.get());
}

}  // namespace
