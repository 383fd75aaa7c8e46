/*
 * A raise stops the round under way, if any, and the next begin reports it once.
 */
#include "zolt_client/sync/wake.hpp"

namespace zolt_client::inline sync {

void PollWake::raise() {
  std::lock_guard lock(mutex_);
  raised_ = true;
  if (round_) round_->request_stop();
}

bool PollWake::begin(std::stop_source& round) {
  std::lock_guard lock(mutex_);
  const bool raised = raised_;
  raised_ = false;
  round_ = &round;
  return raised;
}

void PollWake::end() {
  std::lock_guard lock(mutex_);
  // Only after this may the caller destroy its stop source.
  round_ = nullptr;
}

}  // namespace zolt_client::inline sync
