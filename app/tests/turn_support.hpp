// A sender of a device at work in a conversation, for the tests of what waits for its turn.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "server_support.hpp"
#include "zolt_client/state/client.hpp"
#include "zolt_client/state/network_wait.hpp"

namespace app_test {

// A sender of the device at work in a conversation: on a thread of its own it holds the
// conversation's turn, without the lock, from its start until `finish`. `meanwhile`, when given,
// runs on that thread in that turn once `ready` says so (the device's operations it calls go on in
// the turn), and `went_on` tells whether it ended before `finish` was called.
class SenderAtWork {
 public:
  using Work = std::function<void(const zolt_client::state::ClientHandle&)>;
  SenderAtWork(Device& d, std::string conversation, std::function<bool()> ready = {}, Work meanwhile = {}) {
    auto session = d.backend->state().current_session();
    EXPECT_TRUE(session);
    if (!session) return;
    thread_ = std::thread([this, handle = *session, conversation = std::move(conversation),
                           ready = std::move(ready), meanwhile = std::move(meanwhile)] {
      std::unique_lock lock(handle.state->lock);
      zolt_client::ConversationTurn turn(handle.state->state, conversation);
      EXPECT_TRUE(turn.wait());
      lock.unlock();
      held_ = true;
      if (meanwhile) {
        while (!done_ && !ready()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!done_) {
          meanwhile(handle);
          went_on_ = !done_;
        }
      }
      while (!done_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    while (!held_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~SenderAtWork() { finish(); }
  void finish() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool went_on() const { return went_on_; }

 private:
  std::atomic<bool> held_ = false, done_ = false, went_on_ = false;
  std::thread thread_;
};

}  // namespace app_test
