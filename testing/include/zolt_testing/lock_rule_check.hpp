#pragma once
// Every test binary holds each test to the rule that no request waits on the network while the
// client-state lock is held: a test during which one did fails, naming the request. A test whose
// own set-up does so on purpose says so for that span, with why; the allowance covers the waits of
// the thread that holds it, never another thread's meanwhile.

#include <cstdint>
#include <string_view>

namespace zolt_testing {

class WaitsUnderLockAllowed {
 public:
  explicit WaitsUnderLockAllowed(std::string_view why);
  ~WaitsUnderLockAllowed();
  WaitsUnderLockAllowed(const WaitsUnderLockAllowed&) = delete;
  WaitsUnderLockAllowed& operator=(const WaitsUnderLockAllowed&) = delete;

 private:
  std::uint64_t from_;
};

}  // namespace zolt_testing
