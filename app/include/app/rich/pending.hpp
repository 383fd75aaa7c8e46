// The one shared item waiting for the page (files or text shared, opened, dropped or pasted into
// the program): a newer one replaces an older one never taken, and each is handed out once.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

#include "app/share/records.hpp"

namespace app::rich {

class PendingShare {
 public:
  void put(share::SharePayload payload) {
    std::lock_guard lock(mutex_);
    slot_ = std::move(payload);
  }
  // Changes the slot in one hold of its lock (a delivery joining the one still waiting).
  template <class F>
  void update(F change) {
    std::lock_guard lock(mutex_);
    change(slot_);
  }
  std::optional<share::SharePayload> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(slot_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<share::SharePayload> slot_;
};

}  // namespace app::rich
