#include "zolt_client/state/network_wait.hpp"

#include <algorithm>

#include "zolt_client/base/log.hpp"

namespace zolt_client::inline state {
namespace {

constexpr log::Target kTurnTarget("state");

thread_local const State* releasing = nullptr;

}  // namespace

ReleaseAtNetwork::ReleaseAtNetwork(const State& state) : outer_(releasing) {
  releasing = &state;
}

ReleaseAtNetwork::~ReleaseAtNetwork() {
  releasing = outer_;
}

KeepLockAtNetwork::KeepLockAtNetwork() : outer_(releasing) {
  releasing = nullptr;
}

KeepLockAtNetwork::~KeepLockAtNetwork() {
  releasing = outer_;
}

bool releases_at_network(const State& state) {
  return releasing == &state && state.behind.shared() != nullptr;
}

LockReleased::LockReleased(const State& state) {
  if (!releases_at_network(state)) return;
  FairMutex& lock = state.behind.shared()->lock;
  if (!lock.held_here()) return;
  lock.unlock();
  lock_ = &lock;
}

LockReleased::~LockReleased() {
  if (lock_) lock_->lock();
}

ConversationTurn::ConversationTurn(const State& state, std::string conversation)
    : state_(&state), conversation_(std::move(conversation)) {
  SharedState* shared = state.behind.shared();
  if (!shared || !shared->lanes) return;
  lanes_ = shared->lanes.get();
  std::lock_guard l(lanes_->m);
  ticket_ = lanes_->next++;
  lanes_->queues[conversation_].push_back(ticket_);
}

ConversationTurn::~ConversationTurn() {
  if (!lanes_) return;
  {
    std::lock_guard l(lanes_->m);
    auto it = lanes_->queues.find(conversation_);
    if (it != lanes_->queues.end()) {
      std::erase(it->second, ticket_);
      if (it->second.empty()) lanes_->queues.erase(it);
    }
  }
  lanes_->cv.notify_all();
}

bool ConversationTurn::take_if_free() {
  if (!lanes_ || held_) return held_ = true;
  std::lock_guard l(lanes_->m);
  auto it = lanes_->queues.find(conversation_);
  held_ = it != lanes_->queues.end() && !it->second.empty() && it->second.front() == ticket_;
  return held_;
}

bool ConversationTurn::wait() {
  if (!lanes_ || held_) return held_ = true;
  auto first = [&] {
    auto it = lanes_->queues.find(conversation_);
    return it != lanes_->queues.end() && !it->second.empty() && it->second.front() == ticket_;
  };
  {
    std::lock_guard l(lanes_->m);
    if (first()) return held_ = true;
  }
  LockReleased released(*state_);
  if (!released.released() && state_->behind.shared()->lock.held_here()) {
    log::debug(kTurnTarget, "conversation " + conversation_ + ": sending without waiting for its turn");
    return false;
  }
  std::unique_lock l(lanes_->m);
  lanes_->cv.wait(l, first);
  return held_ = true;
}

}  // namespace zolt_client::inline state
