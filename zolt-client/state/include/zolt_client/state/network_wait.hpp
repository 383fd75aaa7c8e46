#pragma once
// No network wait while the client-state lock is held. An operation that must send prepares under
// the lock and keeps durably what the send needs (the group state it advanced, the outbox item, a
// kept commit); then it releases the lock, sends, and takes the lock again to record the answer.
//
// The release happens at the request itself (`network_wait`), for an operation that has said so
// (`ReleaseAtNetwork`): its promise that it holds nothing into the state across the wait (ids and
// copies, not references or iterators, and a group loaded again afterwards,
// `MlsConversation::reload`). A wait of an operation that has not said so keeps the lock.
//
// Senders into one conversation take turns (`ConversationTurn`): in the order they asked, so
// texts leave in the order they were typed and a commit is answered before anything else goes into
// its group. Waiting for a turn releases the lock.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "zolt_client/state/state.hpp"

namespace zolt_client::inline state {

// While it lives, the network waits of this thread's operation on `state` release its lock.
// Nested scopes restore what the outer one said.
class ReleaseAtNetwork {
 public:
  explicit ReleaseAtNetwork(const State& state);
  ~ReleaseAtNetwork();
  ReleaseAtNetwork(const ReleaseAtNetwork&) = delete;
  ReleaseAtNetwork& operator=(const ReleaseAtNetwork&) = delete;

 private:
  const State* outer_;
};

// Inside such an operation, a part whose network waits must keep the lock (it holds references
// across them).
class KeepLockAtNetwork {
 public:
  KeepLockAtNetwork();
  ~KeepLockAtNetwork();
  KeepLockAtNetwork(const KeepLockAtNetwork&) = delete;
  KeepLockAtNetwork& operator=(const KeepLockAtNetwork&) = delete;

 private:
  const State* outer_;
};

// Whether this thread's network waits release the lock of `state` now.
bool releases_at_network(const State& state);

// For its length, the lock of `state` is released when this thread holds it and its operation
// releases at network waits; it is taken again at the end, behind whoever came meanwhile.
class LockReleased {
 public:
  explicit LockReleased(const State& state);
  ~LockReleased();
  LockReleased(const LockReleased&) = delete;
  LockReleased& operator=(const LockReleased&) = delete;
  bool released() const { return lock_ != nullptr; }

 private:
  FairMutex* lock_ = nullptr;
};

// Runs `wait`, whose network waits send nothing into the conversation's group and come after its
// one read of it, letting the lock go at them even beside a sender at work there (the caller's
// `KeepLockAtNetwork` set aside). `released`: whether it may have (what was read may have changed).
template <class F>
decltype(auto) beside_a_sender(const State& state, bool& released, F&& wait) {
  ReleaseAtNetwork release(state);
  released = releases_at_network(state);
  return std::forward<F>(wait)();
}
template <class F>
decltype(auto) beside_a_sender(const State& state, F&& wait) {
  bool released = false;
  return beside_a_sender(state, released, std::forward<F>(wait));
}

// Runs one network request (`wait`) as `LockReleased` says.
template <class F>
decltype(auto) network_wait(const State& state, F&& wait) {
  LockReleased released(state);
  return std::forward<F>(wait)();
}
// The same, telling whether the lock was released (so what was read under it may have changed).
template <class F>
decltype(auto) network_wait(const State& state, bool& released, F&& wait) {
  LockReleased r(state);
  released = r.released();
  return std::forward<F>(wait)();
}

// `wait` once the commit `pending` is on disk, the lock released for both where the operation
// allows it: what leaves is durable first, and the disk is not waited on under the lock. The
// write's failure (nothing waited for), else what `wait` answered.
template <class F>
auto network_wait_written(const State& state, PendingSave pending, bool& released, F&& wait)
    -> std::expected<decltype(wait()), Error> {
  return network_wait(state, released, [&]() -> std::expected<decltype(wait()), Error> {
    if (auto written = std::move(pending).write(); !written)
      return std::unexpected(std::move(written.error()));
    return std::forward<F>(wait)();
  });
}

// The senders' queues of the conversations of one shared state.
struct ConversationLanes {
  std::mutex m;
  std::condition_variable cv;
  std::uint64_t next = 1;
  std::map<std::string, std::deque<std::uint64_t>, std::less<>> queues;
};

// One sender's turn in a conversation: its place in the queue is taken when it is made (under the
// lock, so the order of the places is the order the senders came), the turn itself by `wait`, and
// it is given up when destroyed. A turn asked for again by the thread that holds the
// conversation's turn is free at once (the round's item may send a reply into its conversation).
// A state that stands behind no shared lock has no queue: its turns are always free.
class ConversationTurn {
 public:
  ConversationTurn(const State& state, std::string conversation);
  ~ConversationTurn();
  ConversationTurn(const ConversationTurn&) = delete;
  ConversationTurn& operator=(const ConversationTurn&) = delete;

  // Waits until the earlier senders of the conversation are done, the lock released meanwhile
  // when this operation releases at network waits. One that does not, and holds the lock, does
  // not wait (waiting would hold the earlier senders up for good): it goes on without its turn,
  // as before there were turns, and false tells it.
  bool wait();
  // The turn when nobody is ahead, without waiting: false leaves the conversation to its sender
  // (a background step comes back to it in a later round).
  bool take_if_free();
  bool held() const { return held_; }
  const std::string& conversation() const { return conversation_; }
  const ConversationLanes* lanes() const { return lanes_; }

 private:
  void hold();

  const State* state_;
  ConversationLanes* lanes_ = nullptr;
  std::string conversation_;
  std::uint64_t ticket_ = 0;
  bool held_ = false;
};

}  // namespace zolt_client::inline state
