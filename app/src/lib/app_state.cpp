#include "app/lib/app_state.hpp"

namespace app {

std::mutex& WakeSignal::hub_mutex() {
  static std::mutex m;
  return m;
}

std::condition_variable_any& WakeSignal::hub_cv() {
  static std::condition_variable_any cv;
  return cv;
}

void WakeSignal::raise() {
  {
    std::lock_guard lock(hub_mutex());
    permit_ = true;
  }
  // Waiters of other signals wake too, find nothing of theirs and wait on.
  hub_cv().notify_all();
}

bool WakeSignal::wait_any(std::initializer_list<WakeSignal*> signals, std::stop_token stop,
                          std::chrono::milliseconds timeout) {
  std::unique_lock lock(hub_mutex());
  WakeSignal* fired = nullptr;
  auto raised = [&] {
    for (WakeSignal* s : signals)
      if (s->permit_) {
        fired = s;
        return true;
      }
    return false;
  };
  hub_cv().wait_for(lock, stop, timeout, raised);
  if (!fired) return false;
  fired->permit_ = false;
  return true;
}

std::expected<Session, std::string> AppState::current_session() {
  std::lock_guard lock(session_mutex);
  if (!session) return std::unexpected(std::string(kNotSignedIn));
  return *session;
}

}  // namespace app
