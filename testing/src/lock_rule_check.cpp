// Linked into every test binary as an object of its own, so its registration runs before main.
#include "zolt_testing/lock_rule_check.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "zolt_client/base/lock_rule.hpp"

namespace zolt_testing {
namespace {

namespace lock_rule = zolt_client::lock_rule;

// Waits under the lock made inside an allowance by the thread that holds it, over the process.
std::atomic<std::uint64_t> allowed{0};

class LockRuleCheck : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo&) override {
    waits_ = lock_rule::waits_under_lock();
    allowed_ = allowed.load();
  }

  // Runs before the result printer's (test ends reach the listeners in reverse), once the
  // fixture is gone, so a failure added here is the test's own.
  void OnTestEnd(const testing::TestInfo&) override {
    const std::uint64_t waited = lock_rule::waits_under_lock() - waits_;
    const std::uint64_t excused = allowed.load() - allowed_;
    if (waited <= excused) return;
    std::string lines;
    for (const std::string& line : lock_rule::waits_under_lock_since(waits_)) lines += "\n  " + line;
    ADD_FAILURE() << (waited - excused)
                  << " request(s) waited on the network with the client-state lock held:" << lines;
  }

  std::uint64_t waits_ = 0;
  std::uint64_t allowed_ = 0;
};

[[maybe_unused]] const bool registered = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new LockRuleCheck);
  return true;
}();

}  // namespace

WaitsUnderLockAllowed::WaitsUnderLockAllowed(std::string_view why)
    : from_(lock_rule::waits_under_lock_here()) {
  // The reason is for the reader of the test; one left empty is a slip.
  if (why.empty()) ADD_FAILURE() << "a wait under the client-state lock allowed without a reason";
}

WaitsUnderLockAllowed::~WaitsUnderLockAllowed() {
  // This thread's own: another thread's wait meanwhile is not what the reason is about.
  allowed.fetch_add(lock_rule::waits_under_lock_here() - from_);
}

}  // namespace zolt_testing
