// Cases that keep or break the rule of no network wait under the client-state lock, for the lock
// check's own test, which runs them one at a time and reads what the check said. Not a test itself.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>

#include "zolt_client/net/http.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_testing/lock_rule_check.hpp"

namespace {

// A request that waits on the network: nothing listens there, so it ends as soon as it is refused.
void request(const std::string& path) {
  zolt_client::net::HttpRequest r;
  r.url = "http://127.0.0.1:1" + path;
  (void)zolt_client::net::api_http_client().send(r);
}

void under_the_lock(const std::string& path) {
  zolt_client::FairMutex lock;
  std::lock_guard held(lock);
  request(path);
}

TEST(Probe, ARequestUnderTheLock) {
  under_the_lock("/under-the-lock");
}

TEST(Probe, ARequestWithoutTheLock) {
  zolt_client::FairMutex lock;
  { std::lock_guard held(lock); }
  request("/without-the-lock");
}

TEST(Probe, ARequestUnderTheLockOnAnotherThread) {
  std::thread([] { under_the_lock("/on-another-thread"); }).join();
}

TEST(Probe, ARequestUnderTheLockInsideAnAllowance) {
  zolt_testing::WaitsUnderLockAllowed allowed("the probe's request on purpose");
  under_the_lock("/allowed");
}

TEST(Probe, AnotherThreadsRequestUnderItsLockDuringAnAllowance) {
  zolt_testing::WaitsUnderLockAllowed allowed("this thread's requests only");
  under_the_lock("/allowed");
  std::thread([] { under_the_lock("/not-allowed"); }).join();
}

TEST(Probe, AnAllowanceWithoutAReason) {
  zolt_testing::WaitsUnderLockAllowed allowed("");
}

}  // namespace
