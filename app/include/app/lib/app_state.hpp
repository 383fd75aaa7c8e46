// The process-wide state every command shares: the signed-in session, the sync generation, the
// sync loop's wake-up signals and a few flags.
//
// Locks: `session_mutex` is held only to copy the session out, except by `status` and `sign_in`,
// which hold it across the whole restore or enrolment so two of them never install two sessions.
// It may be held while a client state's lock is taken, never the other way round.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "zolt_client/state/client.hpp"
#include "zolt_client/sync/wake.hpp"

namespace app {

// A signed-in device: its id, the client state behind its lock, the signed API client and the
// outbox uploader flag. Copies share the handles, so a task that still runs after sign-out keeps
// the old session's objects alive until it ends.
using Session = zolt_client::state::ClientHandle;

// A wake-up signal that remembers one raise: a raise wakes a waiter, or, when none waits, ends the
// next wait at once. Several raises with no waiter count as one.
class WakeSignal {
 public:
  void raise();

  // Waits until any of the signals is raised (taking that raise), the stop token fires or the time
  // runs out. True when a raise ended the wait.
  static bool wait_any(std::initializer_list<WakeSignal*> signals, std::stop_token stop,
                       std::chrono::milliseconds timeout);
  bool wait(std::stop_token stop, std::chrono::milliseconds timeout) {
    return wait_any({this}, std::move(stop), timeout);
  }

 private:
  // Every signal shares one lock and condition, so one wait can watch several.
  static std::mutex& hub_mutex();
  static std::condition_variable_any& hub_cv();
  bool permit_ = false;
};

// The commands at work on each session's client state. Sign-out waits for them (up to a bound)
// before it removes the state; one still at work after that finds its session signed out, and
// what it answers says so rather than the storage's words.
class SessionWork {
 public:
  // Held by a command from the moment it takes the session to its answer.
  class Hold {
   public:
    Hold() = default;
    Hold(SessionWork* work, std::shared_ptr<const void> state);
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&&) = delete;
    ~Hold();
    // Whether sign-out removed the state while this command was at work.
    bool signed_out() const;

   private:
    SessionWork* work_ = nullptr;
    std::shared_ptr<const void> state_;
  };
  Hold hold(std::shared_ptr<const void> state);
  // Waits until no command holds `state` or `limit` has passed, then marks it signed out. Whether
  // every command had ended.
  bool sign_out(const void* state, std::chrono::milliseconds limit);

 private:
  struct Entry {
    int at_work = 0;
    bool signed_out = false;
  };
  std::mutex m_;
  std::condition_variable cv_;
  std::map<const void*, Entry> entries_;  // only while a command holds the state
};

struct AppState {
  WakeSignal wake_a;  // raised when call audio becomes active
  WakeSignal wake_b;  // ends the sync loop's back-off and push waits at once
  // Ends the sync loop's long poll, for work its next round does at once: a link offered or
  // confirmed, a new recovery phrase left unsettled.
  zolt_client::PollWake poll_wake;

  std::mutex session_mutex;
  std::optional<Session> session;  // guarded by session_mutex
  // A saved session restored while the window started, installed by the first `status`.
  std::optional<Session> read_ahead;  // guarded by session_mutex

  std::atomic<std::uint64_t> generation{0};   // a sync loop ends once this differs from its own
  std::atomic<std::uint64_t> fast_until{0};   // unix seconds; short long-polls until then
  std::atomic<bool> insecure_storage{false};  // the vault key went through the file fallback
  std::atomic<bool> push_mode{false};         // never set on this platform

  // The damage a session's database found, by that session's state: `status` answers it while
  // the session is the signed-in one, and it is told to the page once. Guarded by `damage_mutex`,
  // a lock taken last and held only for that (the page's event included); `closed` once the
  // backend has shut down, after which nothing is told.
  std::mutex damage_mutex;
  std::optional<std::pair<const void*, zolt_client::Error>> damage;
  bool closed = false;
  // A sign-out cut short by the end of the program, finished by one at a time.
  std::mutex finishing;

  // A copy of the signed-in session, or "not signed in".
  [[nodiscard]] std::expected<Session, std::string> current_session();
  // The same, held as at work until the hold goes (taken together, so a sign-out never misses it).
  SessionWork work;
  [[nodiscard]] std::expected<std::pair<Session, SessionWork::Hold>, std::string> session_at_work();
};

// What a command still at work when the person signed out answers.
inline constexpr std::string_view kSignedOutMeanwhile = "you signed out before this was done";

inline constexpr std::string_view kNotSignedIn = "not signed in";

}  // namespace app
