// Push registration: what this device wants registered with the messaging server for wake-ups,
// what was last registered and for which account, and the status the page reads. This desktop
// keeps a live connection and has no push provider, so nothing here sets a wanted target; the
// state, its event and the registration task work the same way as on a phone all the same.
//
// Locks: the state's mutex is held only while a field is read or written, never across a server
// call; the sync lock is held by one run of the registration task from start to end.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/push/records.hpp"

namespace app {
class App;
}

namespace app::push {

inline constexpr std::string_view kLogTarget = "app::push";
inline constexpr std::string_view kEvent = "zolt://push";
inline constexpr std::string_view kAndroidOnly = "push wake-ups are Android only";

struct Target {
  std::string provider, target;
  friend bool operator==(const Target&, const Target&) = default;
};
struct Registration {
  std::string account, provider, target;
  friend bool operator==(const Registration&, const Registration&) = default;
};

class Push {
 public:
  PushStatus status();
  // Sign-out: nothing is registered for anyone any more; a wanted target waits again.
  void reset_on_sign_out();
  // A successful unregistration asked for by the page.
  void reset_on_unregister();

  // What a platform's push provider would set; no component of this desktop does.
  void want(std::optional<Target> target);
  void owe_unregister(bool owed);
  std::optional<Registration> registered();
  bool unregister_owed();

  // Set once the window shell has started: from then on changes are sent as "zolt://push".
  void record_handle() { recorded_ = true; }
  bool handle_recorded() const { return recorded_.load(); }

 private:
  friend void sync_task(App& app);
  std::mutex mutex_;
  PushStatus shown_;  // the fields the page sees
  std::optional<Target> wanted_;
  std::optional<Registration> registered_;
  bool unregister_pending_ = false;
  std::mutex sync_lock_;  // one run of the registration task at a time
  std::atomic<bool> recorded_{false};
};

// "zolt://push" with the status, once the handle is recorded; failures to emit are dropped.
void emit_status(App& app);

// The texts of the phone-only choices: always a failure here.
std::string check_choice(std::string_view mode);
std::string check_notifications_action(std::string_view action);

// One pass of bringing the server's registration in line with the state (see push.cpp); ends at
// the first pass with nothing to do, after a failed server call or when nobody is signed in.
void sync_task(App& app);
// One run of `sync_task` as a task of its own.
void start_sync(App& app);

}  // namespace app::push
