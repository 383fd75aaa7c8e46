/*
 * Keeps the server's push registration in line with the wanted target. Callers set the wish or the
 * owed unregistration under mutex_, and sync_task works the difference off against what was last
 * registered. Server calls run with mutex_ released, so the wish can change meanwhile; the loop
 * therefore reads the state afresh after each success and ends when nothing differs or a call
 * fails.
 */
#include "app/push/push.hpp"

#include "app/lib/app.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_client/send/account.hpp"
#include "zolt_client/state/helpers.hpp"

namespace app::push {

PushStatus Push::status() {
  std::lock_guard lock(mutex_);
  return shown_;
}

void Push::reset_on_sign_out() {
  std::lock_guard lock(mutex_);
  // wanted_ stays, so the next sync with a session finds no registration and registers the same
  // target again.
  registered_.reset();
  unregister_pending_ = false;
  if (wanted_ && shown_.state == "registered") shown_.state = "waiting";
}

void Push::reset_on_unregister() {
  std::lock_guard lock(mutex_);
  registered_.reset();
  // Unlike at sign-out the wish goes too, or the next sync would register the target again.
  wanted_.reset();
  shown_.endpoint_host.reset();
  shown_.state = "waiting";
}

void Push::want(std::optional<Target> target) {
  std::lock_guard lock(mutex_);
  wanted_ = std::move(target);
}

void Push::owe_unregister(bool owed) {
  std::lock_guard lock(mutex_);
  unregister_pending_ = owed;
}

std::optional<Registration> Push::registered() {
  std::lock_guard lock(mutex_);
  return registered_;
}

bool Push::unregister_owed() {
  std::lock_guard lock(mutex_);
  return unregister_pending_;
}

void emit_status(App& app) {
  if (!app.push().handle_recorded()) return;
  std::string json;
  app.push().status().serialize(json);
  app.emit(kEvent, std::move(json));
}

std::string check_choice(std::string_view mode) {
  if (mode == "auto" || mode == "unifiedpush") return std::string(kAndroidOnly);
  return "unknown push choice";
}

std::string check_notifications_action(std::string_view action) {
  if (action == "request" || action == "dismiss" || action == "settings") return std::string(kAndroidOnly);
  return "unknown action";
}

void sync_task(App& app) {
  Push& p = app.push();
  // Held for the whole run, so two runs can't send their server calls at the same time.
  std::lock_guard run(p.sync_lock_);
  for (;;) {
    auto session = app.state().current_session();
    if (!session) return;
    const std::string account = zolt_client::user_id_or_empty(session->device_id);
    std::optional<Target> wanted;
    std::optional<Registration> registered;
    bool owed = false;
    {
      std::lock_guard lock(p.mutex_);
      wanted = p.wanted_;
      registered = p.registered_;
      owed = p.unregister_pending_;
    }
    if (!wanted) {
      if (!owed) return;
      auto done = zolt_client::unregister_push(*session);
      if (!done) {
        zolt_client::log::warn(kLogTarget, "push: unregister: " + done.error().to_string());
        return;  // still owed: the next run tries again
      }
      {
        std::lock_guard lock(p.mutex_);
        p.unregister_pending_ = false;
        p.registered_.reset();
      }
      emit_status(app);
      continue;
    }
    // The account is part of the comparison: the same target under another account is registered
    // again.
    if (registered == Registration{account, wanted->provider, wanted->target}) return;
    auto done = zolt_client::register_push(*session, wanted->provider, wanted->target);
    if (!done) {
      const std::string why = done.error().to_string();
      zolt_client::log::warn(kLogTarget,
                             "push: registering the " + wanted->provider + " target failed: " + why);
      {
        std::lock_guard lock(p.mutex_);
        // A target replaced during the call is not marked with this call's outcome.
        if (p.wanted_ == wanted) {
          p.shown_.state = "failed";
          p.shown_.detail = why;
        }
      }
      emit_status(app);
      return;
    }
    {
      std::lock_guard lock(p.mutex_);
      // Records what the server took, even if the wish has changed. If A was replaced by B during
      // the call, registered_ holds A, the next pass sees it differ from B, and B is registered.
      p.registered_ = Registration{account, wanted->provider, wanted->target};
      p.unregister_pending_ = false;
      if (p.wanted_ == wanted) {
        p.shown_.state = "registered";
        p.shown_.detail.reset();
      }
    }
    emit_status(app);
  }
}

// The task holds a reference to app, which must outlive it.
void start_sync(App& app) {
  (void)app.tasks().spawn([&app](std::stop_token) { sync_task(app); });
}

}  // namespace app::push
