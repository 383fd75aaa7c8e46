/*
 * Connects a session's sync loop to the desktop: the loop calls a `LoopDesktop`, which turns its
 * reports into events for the page, notifications and window requests on the `App`. Call events go
 * through `update_call_ringing` first, so the process-wide ringing flag is current before the page
 * hears of them. Back-offs sleep on the app state's `wake_b`, probing the server meanwhile if it
 * has gone silent.
 */
#include "app/lib/notifications.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "app/lib/app.hpp"
#include "app/lib/status.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_client/base/text.hpp"
#include "zolt_client/net/reach.hpp"
#include "zolt_client/send/account.hpp"
#include "zolt_client/sync/loop.hpp"

namespace app {

std::atomic<bool>& call_ringing() {
  static std::atomic<bool> flag{false};
  return flag;
}

// A blank title falls back to the members: "ann" and "bob" give "ann, bob". The "#" goes on last,
// so a channel titled "ops" reads "#ops" and an untitled one gets it before its member list.
std::string conversation_label(const zolt_client::ConversationInfo& c) {
  std::string label;
  if (!zolt_client::text::is_blank(c.title)) {
    label = c.title;
  } else {
    for (const auto& m : c.members) {
      if (!label.empty()) label += ", ";
      label += m;
    }
  }
  return c.kind == zolt_client::ConvKind::channel ? "#" + label : label;
}

// Events apply in order, so the last ringing or ended call of a batch decides; other call states
// leave the flag as it was.
void update_call_ringing(const std::vector<zolt_client::ClientEvent>& events) {
  using zolt_client::CallState;
  for (const auto& e : events)
    if (const auto* call = std::get_if<zolt_client::ClientEvent::Call>(&e.value)) {
      if (call->call.state == CallState::ringing)
        call_ringing().exchange(true);
      else if (call->call.state == CallState::ended)
        call_ringing().exchange(false);
    }
}

namespace {

// The desktop side of a session's sync loop.
class LoopDesktop final : public zolt_client::LoopHost {
 public:
  LoopDesktop(App& app, std::shared_ptr<const zolt_client::net::Client> api)
      : app_(app), api_(std::move(api)) {}

  void net_status(std::string_view status) override {
    app_.emit(kNetEvent, jsonrec::to_string(std::string(status)));
  }
  void net_offline(const zolt_client::Error& why) override { net_status("offline: " + offline_line(why)); }
  void end_back_off() override { app_.state().wake_b.raise(); }
  void notified(const zolt_client::Notified& item) override {
    NotifiedEvent report{item.conversation, item.id, item.loud, item.reason, item.shown, item.detail};
    std::string payload;
    report.serialize(payload);
    app_.emit(kNotifiedEvent, std::move(payload));
  }
  void events(const std::vector<zolt_client::ClientEvent>& events) override {
    update_call_ringing(events);
    app_.emit(kEventsEvent, zolt_client::events_json(events));
  }
  bool main_window_focused() override { return app_.host().main_window_focused(); }
  void show_main_window() override { app_.host().show_main_window(); }
  std::expected<void, std::string> show_notification(std::string_view title, std::string_view body,
                                                     bool loud) override {
    // Called before the lock is taken: a notifier may block on its service, and the mutex is
    // needed only for `failing_`.
    auto shown = app_.notifier().notify(title, body, loud);
    // A notifier that keeps failing (no notification service) is logged once, then again only when
    // its failure changes or after it worked.
    std::lock_guard lock(failing_mutex_);
    if (shown) {
      failing_.reset();
    } else if (failing_ != shown.error()) {
      // An empty `failing_` differs from every text, so the first failure lands here too.
      failing_ = shown.error();
      zolt_client::log::warn("app::lib", "notification: " + shown.error());
    }
    return shown;
  }
  std::optional<std::map<std::string, std::string>> conversation_titles() override {
    AppState& st = app_.state();
    // Held until the labels are built, as they are read from the session. No session gives
    // nullopt, which is not the same as a session without conversations.
    std::lock_guard lock(st.session_mutex);
    if (!st.session) return std::nullopt;
    std::map<std::string, std::string> labels;
    for (const auto& c : zolt_client::conversations(*st.session)) labels.emplace(c.id, conversation_label(c));
    return labels;
  }
  // While the server gives no answer, it is asked every few seconds whether it answers again:
  // an answer (to this or any other request) raises `wake_b` through the loop, which ends the
  // wait. A server that answers with refusals is left the whole back-off.
  void back_off(std::chrono::seconds timeout, std::stop_token stop) override {
    using Clock = std::chrono::steady_clock;
    // A fixed deadline, so the time spent in probes counts towards the back-off instead of
    // lengthening it.
    const auto until = Clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      // The cast drops fractions, so less than a millisecond left counts as over.
      if (left.count() <= 0) return;
      // Asked anew each turn, since a probe can change the answer.
      const bool silent = api_ && zolt_client::net::Reach::unanswering(api_->base_url());
      // The smaller of the two, so the last step before the deadline does not overrun it.
      const auto step = silent ? std::min<std::chrono::milliseconds>(left, kProbeEvery) : left;
      if (app_.state().wake_b.wait(stop, step) || stop.stop_requested()) return;
      // No probe starts once the time is up.
      if (silent && Clock::now() < until) probe(stop);
    }
  }

 private:
  // One small unsigned request of the messaging server; what it finds goes to `net::Reach`.
  void probe(std::stop_token stop) {
    // Needs a non-null `api_`; `back_off` calls it only when `silent`, which has checked that.
    zolt_client::net::HttpRequest request;
    request.url = api_->base_url() + "/v1/kt/cosigned";
    // With the stop token and the time limit, a silent server cannot hold the loop in here for
    // long.
    request.stop = std::move(stop);
    request.timeout = kProbeLimit;
    (void)api_->http().send(request);
  }

  // Held by reference: the app must outlive this object.
  App& app_;
  std::mutex failing_mutex_;
  std::optional<std::string> failing_;  // the failure last logged
  std::shared_ptr<const zolt_client::net::Client> api_;
};

}  // namespace

// Gives the short reason that `net_offline` puts after "offline: ". Only server errors are split
// further, by whether a retry can help.
std::string offline_line(const zolt_client::Error& why) {
  using Kind = zolt_client::Error::Kind;
  switch (why.kind()) {
    case Kind::Network:
      return "can't reach the server";
    case Kind::Server:
      return why.is_retryable() ? "the server is unavailable right now"
                                : "the server refuses this device's requests";
    case Kind::NotAuthorized:
      return "the server does not accept this device's requests";
    case Kind::Storage:
      return "this device cannot save what it receives";
    default:
      return "the server's answers cannot be used";
  }
}

std::unique_ptr<zolt_client::LoopHost> loop_desktop(App& app,
                                                    std::shared_ptr<const zolt_client::net::Client> api) {
  return std::make_unique<LoopDesktop>(app, std::move(api));
}

}  // namespace app
