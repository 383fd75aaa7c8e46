/*
 * Lets threads wait for signals and lets a sign-out wait for work still running on a session. The
 * wake signals share one mutex and one condition variable, so a single wait can cover several of
 * them. session_at_work hands out a session with a Hold, and SessionWork counts the Holds by the
 * address of the session's state until sign_out finds none or runs out of time.
 */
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

// Takes one permit, that of the first raised signal in the list; the others stay raised for a
// later wait. A raise before the wait is not lost, but several raises of one signal count as one.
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

std::expected<std::pair<Session, SessionWork::Hold>, std::string> AppState::session_at_work() {
  std::lock_guard lock(session_mutex);
  if (!session) return std::unexpected(std::string(kNotSignedIn));
  // Copied and counted under one lock, so a change of session made under that lock cannot fall
  // between the two.
  return std::pair<Session, SessionWork::Hold>(*session, work.hold(session->state));
}

SessionWork::Hold::Hold(SessionWork* work, std::shared_ptr<const void> state)
    : work_(work), state_(std::move(state)) {}

// The emptied source has no work left, so its destructor does not count down a second time.
SessionWork::Hold::Hold(Hold&& other) noexcept
    : work_(std::exchange(other.work_, nullptr)), state_(std::move(other.state_)) {}

SessionWork::Hold::~Hold() {
  if (!work_) return;
  std::lock_guard lock(work_->m_);
  auto it = work_->entries_.find(state_.get());
  // The last Hold erases the entry, and the signed-out mark goes with it.
  if (it != work_->entries_.end() && --it->second.at_work == 0) work_->entries_.erase(it);
  work_->cv_.notify_all();
}

bool SessionWork::Hold::signed_out() const {
  if (!work_) return false;
  std::lock_guard lock(work_->m_);
  auto it = work_->entries_.find(state_.get());
  return it != work_->entries_.end() && it->second.signed_out;
}

// The Hold shares ownership of the state, so the address used as key cannot be reused by another
// state while its entry exists.
SessionWork::Hold SessionWork::hold(std::shared_ptr<const void> state) {
  std::lock_guard lock(m_);
  ++entries_[state.get()].at_work;
  return Hold(this, std::move(state));
}

// False means the limit passed with work still running. That entry is then marked, and its Holds
// learn of it through signed_out().
bool SessionWork::sign_out(const void* state, std::chrono::milliseconds limit) {
  std::unique_lock lock(m_);
  const bool ended = cv_.wait_for(lock, limit, [&] { return !entries_.contains(state); });
  if (auto it = entries_.find(state); it != entries_.end()) it->second.signed_out = true;
  return ended;
}

}  // namespace app
