#pragma once
// The background sync loop of one session generation: rounds back to back, a 2-second long poll
// while device linking is under way (a long poll ended early by the wake-up that a link job or a
// new recovery phrase left unsettled raises), "online"/"offline" for the page, back-off after
// failures (1 s doubling to 60 s; at most 1 s while the server gives no answer), the round's
// events for the page, then notifications for its decisions (none while the window has the
// focus, none twice), shown on a thread of their own.
// It follows whether the messaging server answers (`net::Reach`): when any request of the process
// finds no answer, the long poll under way ends and the next round asks at once (a hung server is
// offline within that round's time limit), and a request of another thread (a send's, a command's)
// that found the silence tells the page "offline" at once; while it gives no answer each round
// asks with a short probe (`net::kProbeLimit`), since a request it took while silent may never be
// answered; when any request finds an answer again, the back-off ends and the next round sends
// everything the outbox holds back for its retry time. While a commit of this device waits for the
// server's answer (a change of members whose outcome is not known), a change of several sends is
// under way (kept_ops.hpp), or a removal from a workspace this device's command kept is not made
// yet, the long poll waits a few seconds only (`kCommitRetryWait` doubling to
// `kMaxCommitRetryWait`), and any answer a request of another thread gets (a command's, the
// outbox's) ends it at once: the next round sends the commit again and settles the change. A
// removal from a group noted as due (another device's ban, removal or leave carried out here)
// brings the next round by its time.
// It never ends because of an error: only when the generation it was started for is retired, or
// its stop token fires.
//
// The application supplies the desktop side through `LoopHost`.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "zolt_client/base/error.hpp"
#include "zolt_client/records/payload/events.hpp"
#include "zolt_client/state/client.hpp"
#include "zolt_client/sync/notices.hpp"
#include "zolt_client/sync/wake.hpp"

namespace zolt_client::inline sync {

inline constexpr std::uint64_t kPollWait = 50;      // seconds
inline constexpr std::uint64_t kFastPollWait = 2;   // seconds, while linking
inline constexpr std::uint64_t kFastWindow = 120;   // seconds after the latest link progress
inline constexpr std::uint64_t kMaxBackoff = 60;    // seconds
inline constexpr std::uint64_t kSilentBackoff = 1;  // seconds, while the server gives no answer
// While a commit of this device waits for the server's answer the rounds come this often at first,
// then at most this far apart (seconds), so the commit goes again soon after the server takes it.
inline constexpr std::uint64_t kCommitRetryWait = 2;
inline constexpr std::uint64_t kMaxCommitRetryWait = 8;
inline constexpr std::string_view kDefaultTitle = "ZOLT";
inline constexpr std::string_view kFocusedDetail = "window focused";

// What became of one notification decision, for the page's "zolt://notified".
struct Notified {
  std::string conversation;
  std::string id;
  bool loud = false;
  std::string reason;
  bool shown = false;
  std::string detail;
  friend bool operator==(const Notified&, const Notified&) = default;
};

class LoopHost {
 public:
  virtual ~LoopHost() = default;
  // "zolt://net" with "online", or with "offline: " and the error text.
  virtual void net_status(std::string_view status) = 0;
  // A failed round: "offline: " and the error's text unless the host words it otherwise.
  virtual void net_offline(const Error& why) { net_status("offline: " + why.to_string()); }
  // "zolt://notified".
  virtual void notified(const Notified& item) = 0;
  // "zolt://events" with the round's list.
  virtual void events(const std::vector<ClientEvent>& events) = 0;
  virtual bool main_window_focused() = 0;
  virtual void show_main_window() = 0;
  // The error text is the page's `detail`.
  [[nodiscard]] virtual std::expected<void, std::string> show_notification(std::string_view title,
                                                                           std::string_view body,
                                                                           bool loud) = 0;
  // With the session slot locked: the display titles of the signed-in session's conversations by
  // id, or nothing when nobody is signed in any more.
  virtual std::optional<std::map<std::string, std::string>> conversation_titles() = 0;
  // The back-off wait: `timeout`, ended early by the loop's wake-up signal or the stop token.
  virtual void back_off(std::chrono::seconds timeout, std::stop_token stop) = 0;
  // From any thread: the server answers again, and a back-off under way ends now.
  virtual void end_back_off() {}
};

// One round (`sync_round` with the standard parts unless a test gives another).
using RoundFn = std::function<std::expected<std::vector<ClientEvent>, Error>(
    const state::ClientHandle& session, std::uint64_t wait, std::stop_token stop)>;
// The work after a successful round that adds events (the calls' ring time-outs).
using AfterRoundFn = std::function<std::vector<ClientEvent>(const state::ClientHandle& session)>;

struct LoopContext {
  LoopHost* host = nullptr;
  state::ClientHandle session;
  std::uint64_t generation = 0;                         // the loop's own
  const std::atomic<std::uint64_t>* current = nullptr;  // the application's counter
  std::atomic<std::uint64_t>* fast_until = nullptr;     // unix seconds; 0: no fast window
  PollWake* wake = nullptr;                             // none: rounds wait their whole long poll
  RoundFn round;                                        // empty: the standard round
  // Starts the outbox uploader as a task of its own for the standard round (which never waits
  // for it); the task stores false into the session's uploader flag when it ends. Empty: queued
  // messages wait for the person's retry.
  std::function<void(const state::ClientHandle& session)> start_uploader;
  // Runs a job on a task of its own; false when none can start (the program is closing). Given,
  // the standard round has the receipts sent by such a task, never waiting on them itself.
  std::function<bool(std::function<void()> job)> start_task;
  std::vector<AfterRoundFn> after_round;
  std::function<std::uint64_t()> now_s;  // empty: the system clock
  // The notifications already shown (notices.hpp): a repeat is neither shown nor reported. None:
  // every decision is.
  std::shared_ptr<NoticeJournal> notices;
};

// Runs until the generation changes or `stop` fires; checks both at the top of every iteration.
void run_sync_loop(LoopContext context, std::stop_token stop);

// The notification body for a decision's reason word: "Task request", "Mention" or "New message".
std::string_view notification_heading(std::string_view reason);

// The fast-poll window after a round's events: raised to now + 120 s by link progress that is not
// complete, cleared by a finished link.
void update_fast_poll(std::atomic<std::uint64_t>& fast_until, const std::vector<ClientEvent>& events,
                      std::uint64_t now_s);

}  // namespace zolt_client::inline sync
