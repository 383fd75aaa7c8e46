#pragma once
// The sync loop's wake-up for work that waits on its next round (a link job queued, a new
// recovery phrase's upload to settle): a long poll under way ends at once, and a round that is past its
// long poll is followed by one that asks the inbox without waiting. Several raises before the
// loop gets to them count as one.

#include <mutex>
#include <stop_token>

namespace zolt_client::inline sync {

class PollWake {
 public:
  // From any thread.
  void raise();

  // The loop, before a round: the source whose token the round's long poll watches is stopped
  // by a raise until `end`. True when a raise came since the last round began: that round then
  // asks without waiting.
  bool begin(std::stop_source& round);
  void end();

 private:
  std::mutex mutex_;
  std::stop_source* round_ = nullptr;
  bool raised_ = false;
};

}  // namespace zolt_client::inline sync
