#include "zolt_client/sync/loop.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "sync_target.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_client/messaging/leavers.hpp"
#include "zolt_client/messaging/receipts.hpp"
#include "zolt_client/net/reach.hpp"
#include "zolt_client/send/kept_ops.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/database.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/sync/round.hpp"
#include "zolt_client/team/access.hpp"

namespace zolt_client::inline sync {
namespace {

// Whether the session's database found damage.
bool database_damaged(const state::ClientHandle& session) {
  if (!session.state) return false;
  std::lock_guard lock(session.state->lock);
  const State& st = session.state->state;
  return st.file && state_damage(*st.file).has_value();
}

using Decisions = std::vector<ClientEvent::Notify>;

// The rounds' notification decisions, shown on a thread of their own in the order they came: the
// page hears of a round's events at once, whatever the desktop's notification service takes (a
// few milliseconds, or seconds when it hangs). What is queued when the loop ends is still shown.
class NotificationQueue {
 public:
  NotificationQueue(LoopHost& host, std::shared_ptr<NoticeJournal> notices)
      : host_(host), notices_(std::move(notices)), thread_([this] { run(); }) {}
  ~NotificationQueue() {
    {
      std::lock_guard l(m_);
      ending_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  NotificationQueue(const NotificationQueue&) = delete;
  NotificationQueue& operator=(const NotificationQueue&) = delete;

  void push(Decisions decisions) {
    {
      std::lock_guard l(m_);
      queue_.push_back(std::move(decisions));
    }
    cv_.notify_all();
  }

 private:
  void run() {
    for (;;) {
      Decisions next;
      {
        std::unique_lock l(m_);
        cv_.wait(l, [&] { return ending_ || !queue_.empty(); });
        if (queue_.empty()) return;
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      show(next);
    }
  }

  void show(const Decisions& decisions) {
    const bool focused = host_.main_window_focused();
    auto titles = host_.conversation_titles();
    if (!titles) return;  // signed out meanwhile: nothing is shown or told
    for (const auto& n : decisions) {
      // Shown before, by a run that ended before its round's state was written.
      if (notices_ && !notices_->first(n.conversation, n.id)) continue;
      Notified item{n.conversation, n.id, n.loud, n.reason, false, {}};
      if (focused) {
        item.detail = kFocusedDetail;
      } else {
        auto it = titles->find(n.conversation);
        const std::string title = it != titles->end() ? it->second : std::string(kDefaultTitle);
        auto shown = host_.show_notification(title, notification_heading(n.reason), n.loud);
        item.shown = shown.has_value();
        if (!shown) item.detail = shown.error();
      }
      host_.notified(item);
    }
  }

  LoopHost& host_;
  std::shared_ptr<NoticeJournal> notices_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Decisions> queue_;
  bool ending_ = false;
  std::thread thread_;
};

// A round's events for the desktop: the window for a ringing call, "online" once the round is
// done (`online`), the events for the page, then the notification decisions for their queue.
void hand_on(const LoopContext& c, NotificationQueue& notes, const std::vector<ClientEvent>& events,
             bool online) {
  LoopHost& host = *c.host;
  for (const auto& e : events) {
    auto* call = std::get_if<ClientEvent::Call>(&e.value);
    if (call && call->call.state == CallState::ringing) {
      host.show_main_window();
      break;
    }
  }
  if (online) host.net_status("online");
  if (!events.empty()) host.events(events);

  Decisions decisions;
  for (const auto& e : events)
    if (auto* n = std::get_if<ClientEvent::Notify>(&e.value)) decisions.push_back(*n);
  if (!decisions.empty()) notes.push(std::move(decisions));
}

// Set on a sync loop's thread: what its own requests find, its round tells.
thread_local bool tl_loop_thread = false;

void post_round(const LoopContext& c, NotificationQueue& notes, std::vector<ClientEvent> events) {
  for (const auto& step : c.after_round) {
    auto more = step(c.session);
    events.insert(events.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  hand_on(c, notes, events, true);
}

}  // namespace

std::string_view notification_heading(std::string_view reason) {
  if (reason == "task" || reason == "task_request" || reason == "request") return "Task request";
  if (reason == "here" || reason == "mention" || reason == "keyword" || reason == "channel") return "Mention";
  return "New message";
}

void update_fast_poll(std::atomic<std::uint64_t>& fast_until, const std::vector<ClientEvent>& events,
                      std::uint64_t now_s) {
  for (const auto& e : events) {
    if (auto* p = std::get_if<ClientEvent::LinkProgress>(&e.value)) {
      if (p->done >= p->total) continue;
      const std::uint64_t until = now_s + kFastWindow;
      std::uint64_t seen = fast_until.load();
      while (seen < until && !fast_until.compare_exchange_weak(seen, until)) {
      }
    } else if (std::holds_alternative<ClientEvent::LinkDone>(e.value)) {
      fast_until.store(0);
    }
  }
}

void run_sync_loop(LoopContext c, std::stop_token stop) {
  const bool outer_loop_thread = std::exchange(tl_loop_thread, true);
  struct Restore {
    bool was;
    ~Restore() { tl_loop_thread = was; }
  } restore{outer_loop_thread};
  NotificationQueue notes(*c.host, c.notices);
  // Set by an answer after a silence, taken by the next round's outbox step.
  auto server_back = std::make_shared<std::atomic<bool>>(false);
  if (!c.round) {
    RoundParts parts = standard_round();
    parts.start_uploader = c.start_uploader;
    parts.server_back = server_back;
    if (c.start_task) {
      {
        std::lock_guard lock(c.session.state->lock);
        c.session.state->state.rich.receipts.background = true;
      }
      // One task at a time; it sends what is due and ends.
      auto running = std::make_shared<std::atomic<bool>>(false);
      parts.start_receipts = [start = c.start_task, running](const state::ClientHandle& handle) {
        if (running->exchange(true)) return;
        const bool started = start([handle, running] {
          {
            std::lock_guard lock(handle.state->lock);
            ReleaseAtNetwork release(handle.state->state);
            receipts::flush_now(handle.state->state, *handle.client);
          }
          log::debug(kSyncTarget, "sync: receipts flushed");
          running->store(false);
        });
        if (!started) running->store(false);
      };
    }
    // The items' events go out before the state is written and acknowledged.
    parts.deliver = [&c, &notes](const std::vector<ClientEvent>& events) {
      update_fast_poll(*c.fast_until, events, c.now_s());
      hand_on(c, notes, events, false);
    };
    c.round = [parts = std::move(parts)](const state::ClientHandle& session, std::uint64_t wait,
                                         std::stop_token st) {
      return sync_round(session, wait, parts, std::move(st));
    };
  }
  if (!c.now_s) c.now_s = [] { return now_ms() / 1000; };
  const std::string api = c.session.client ? c.session.client->base_url() : std::string();
  // The server went silent: the long poll under way (which may wait at a server that no longer
  // answers) ends, and the next round finds out now. It answers again: the back-off ends, and
  // the next round sends what waits.
  std::optional<net::Reach::Listening> listening;
  if (!api.empty())
    listening = net::Reach::listen(api, [&c, server_back](bool answering) {
      if (answering) {
        server_back->store(true);
        c.host->end_back_off();
      } else if (!tl_loop_thread) {
        // Another thread's request (a send's, a command's) found the silence: told now, as the
        // loop's own round may wait at the silent server a long time yet.
        c.host->net_offline(Error::network("no answer"));
      }
      if (c.wake) c.wake->raise();
    });
  // A commit of this device waits for the server's answer: any answer another thread's request
  // gets (a command's, the outbox's) wakes the loop, whose next round sends the commit again. The
  // loop's own requests do not: its round goes on to the commit anyway.
  auto commit_waits = std::make_shared<std::atomic<bool>>(false);
  std::optional<net::Reach::Listening> answers;
  if (!api.empty() && c.wake)
    answers = net::Reach::listen(
        api,
        [&c, commit_waits, loop_thread = std::this_thread::get_id()](bool answering) {
          if (answering && commit_waits->load() && std::this_thread::get_id() != loop_thread) c.wake->raise();
        },
        true);
  std::uint64_t retry_wait = kCommitRetryWait;
  std::optional<std::uint64_t> removal_due;
  std::uint64_t backoff = 1;
  std::string last_offline;
  // The first round, and the first after a failure, asks the inbox without waiting: the page
  // learns at once whether the server answers, and what waits in the outbox goes out as soon as
  // it does, not one long poll later.
  bool answered = false;
  while (!stop.stop_requested() && c.current->load() == c.generation) {
    // The round's long poll ends with the loop, or early on a wake-up.
    std::stop_source round_stop;
    std::stop_callback forward(stop, [&round_stop] { round_stop.request_stop(); });
    const bool woken = c.wake && c.wake->begin(round_stop);
    std::uint64_t wait = c.fast_until->load() > c.now_s() ? kFastPollWait : kPollWait;
    if (woken) retry_wait = kCommitRetryWait;
    if (!answered || woken) {
      wait = 0;
    } else if (commit_waits->load()) {
      wait = std::min(wait, retry_wait);
      retry_wait = std::min(retry_wait * 2, kMaxCommitRetryWait);
    }
    // A removal from a group falls due: the round comes by then (a second at least, so one that
    // cannot be made yet is not asked for over and over).
    if (removal_due && wait > 0) {
      const std::uint64_t now = now_ms();
      wait = std::min(wait,
                      *removal_due > now ? std::max<std::uint64_t>(1, (*removal_due - now + 999) / 1000) : 1);
    }
    auto events = c.round(c.session, wait, round_stop.get_token());
    if (c.wake) c.wake->end();
    if (c.session.state) {
      std::lock_guard lock(c.session.state->lock);
      const State& state = c.session.state->state;
      // A removal kept after a lost answer or a refusal of the moment goes again like such a commit.
      const bool waits =
          any_commit_unanswered(state) || any_op_under_way(state) || team::removals_kept(state);
      if (!waits) retry_wait = kCommitRetryWait;
      commit_waits->store(waits);
      removal_due = team::next_removal_due(state);
      if (auto leaver = next_leaver_due(state))
        removal_due = std::min(removal_due.value_or(*leaver), *leaver);
    }
    if (!events) {
      if (stop.stop_requested()) break;
      // A database that found damage keeps nothing a round takes: no more rounds are run (the page
      // was told of the damage, and the start answers it from now on).
      if (database_damaged(c.session)) {
        log::warn(kSyncTarget, "sync: the state database is damaged; the loop ends");
        break;
      }
      // Woken in its long poll: not a failure, the next round starts at once; unless the server
      // stopped answering, which is what woke it.
      if (round_stop.stop_requested() && (api.empty() || !net::Reach::unanswering(api))) continue;
      answered = false;
      // The error's own words are for the log, once while they stay the same.
      if (std::string said = events.error().to_string(); said != last_offline) {
        log::warn(kSyncTarget, "sync: offline: " + said);
        last_offline = std::move(said);
      }
      c.host->net_offline(events.error());
      // A server that gives no answer is asked again soon, by a short probe (a request it took
      // before it went silent may never be answered): what waits leaves within seconds of its
      // return. The back-off grows only while it answers with failures.
      const bool silent = !api.empty() && net::Reach::unanswering(api);
      c.host->back_off(std::chrono::seconds(silent ? std::min(backoff, kSilentBackoff) : backoff), stop);
      backoff = std::min(backoff * 2, kMaxBackoff);
      continue;
    }
    backoff = 1;
    answered = true;
    last_offline.clear();
    update_fast_poll(*c.fast_until, *events, c.now_s());
    post_round(c, notes, std::move(*events));
  }
}

}  // namespace zolt_client::inline sync
