/*
 * Lets a thread give up the shared state lock while it waits, and lets the senders of one
 * conversation go in order. A ReleaseAtNetwork scope marks a State for the current thread; a
 * LockReleased inside it unlocks that state's lock and takes it again when it ends. A
 * ConversationTurn draws a ticket when built, gets its turn through take_if_free or wait, and
 * passes it on when destroyed.
 */
#include "zolt_client/state/network_wait.hpp"

#include <algorithm>
#include <vector>

#include "zolt_client/base/log.hpp"

namespace zolt_client::inline state {
namespace {

constexpr log::Target kTurnTarget("state");

thread_local const State* releasing = nullptr;

// The turns this thread holds: a sender inside another's work of the same conversation on the
// same thread (a reply the round's item sends) goes on in that turn instead of waiting for it.
thread_local std::vector<const ConversationTurn*> held_turns;

bool held_on_this_thread(const ConversationLanes* lanes, std::string_view conversation) {
  return std::any_of(held_turns.begin(), held_turns.end(), [&](const ConversationTurn* t) {
    return t->lanes() == lanes && t->conversation() == conversation;
  });
}

}  // namespace

ReleaseAtNetwork::ReleaseAtNetwork(const State& state) : outer_(releasing) {
  releasing = &state;
}

ReleaseAtNetwork::~ReleaseAtNetwork() {
  releasing = outer_;
}

// Hides an outer ReleaseAtNetwork. Scopes must end in reverse order, since each puts back the
// pointer it found.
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

// The place in line is fixed here, not in wait(): of tickets 5 and 6 in one conversation, 6 waits
// until 5's destructor erases it. Without lanes there is no line and the turn is granted at once.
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
  std::erase(held_turns, this);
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

void ConversationTurn::hold() {
  held_ = true;
  held_turns.push_back(this);
}

bool ConversationTurn::take_if_free() {
  if (!lanes_ || held_) return held_ = true;
  if (held_on_this_thread(lanes_, conversation_)) {
    hold();
    return true;
  }
  std::lock_guard l(lanes_->m);
  auto it = lanes_->queues.find(conversation_);
  if (it != lanes_->queues.end() && !it->second.empty() && it->second.front() == ticket_) hold();
  return held_;
}

bool ConversationTurn::wait() {
  if (!lanes_ || held_) return held_ = true;
  if (held_on_this_thread(lanes_, conversation_)) {
    hold();
    return true;
  }
  // Reads the queues, so lanes_->m must be held by whoever calls it.
  auto first = [&] {
    auto it = lanes_->queues.find(conversation_);
    return it != lanes_->queues.end() && !it->second.empty() && it->second.front() == ticket_;
  };
  {
    std::lock_guard l(lanes_->m);
    if (first()) {
      hold();
      return true;
    }
  }
  LockReleased released(*state_);
  // Sleeping with the state lock held could block the very turn waited for, so this gives up
  // instead.
  if (!released.released() && state_->behind.shared()->lock.held_here()) {
    log::debug(kTurnTarget, "conversation " + conversation_ + ": sending without waiting for its turn");
    return false;
  }
  // Declared after released and so destroyed first: the lanes mutex is free again before the state
  // lock is retaken.
  std::unique_lock l(lanes_->m);
  lanes_->cv.wait(l, first);
  hold();
  return true;
}

}  // namespace zolt_client::inline state
