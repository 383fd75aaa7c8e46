// The lock check tests itself: the probe's cases run one at a time, each in a process of its own,
// and what the check says of each is held to what the rule wants.

#include "zolt_testing/lock_rule_check.hpp"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <mutex>
#include <string>

#include "zolt_client/base/lock_rule.hpp"
#include "zolt_client/net/http.hpp"
#include "zolt_client/state/state.hpp"

namespace {

namespace lock_rule = zolt_client::lock_rule;

struct ProbeRun {
  bool passed = false;
  std::string output;
};

// One case of the probe, its output and whether it passed.
ProbeRun probe(const std::string& name) {
  const std::string command = std::string(ZOLT_LOCK_RULE_PROBE) + " --gtest_filter=Probe." + name + " 2>&1";
  ProbeRun run;
  FILE* out = ::popen(command.c_str(), "r");
  if (!out) return run;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, out)) run.output.append(buf, n);
  const int status = ::pclose(out);
  run.passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

TEST(LockRuleCheck, ARequestUnderTheLockFailsItsTestNamingTheRequestAndNothingElseDoes) {
  const struct {
    const char* name;
    bool passes;
    std::string said;  // what the failure says, from the count of waits on
  } cases[] = {
      {"ARequestUnderTheLock", false,
       "1 request(s) waited on the network with the client-state lock held:\n  GET /under-the-lock"},
      {"ARequestWithoutTheLock", true, ""},
      {"ARequestUnderTheLockOnAnotherThread", false,
       "1 request(s) waited on the network with the client-state lock held:\n  GET /on-another-thread"},
      {"ARequestUnderTheLockInsideAnAllowance", true, ""},
      // The allowance is for the waits of its own thread.
      {"AnotherThreadsRequestUnderItsLockDuringAnAllowance", false,
       "1 request(s) waited on the network with the client-state lock held:"},
      {"AnAllowanceWithoutAReason", false, "a wait under the client-state lock allowed without a reason"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProbeRun run = probe(c.name);
    ASSERT_NE(run.output.find("[ RUN      ] Probe." + std::string(c.name)), std::string::npos) << run.output;
    EXPECT_EQ(run.passed, c.passes) << run.output;
    if (!c.said.empty()) EXPECT_NE(run.output.find(c.said), std::string::npos) << run.output;
    if (c.passes) EXPECT_EQ(run.output.find("request(s) waited"), std::string::npos) << run.output;
  }
  // The other thread's wait is the one named.
  const ProbeRun mixed = probe("AnotherThreadsRequestUnderItsLockDuringAnAllowance");
  EXPECT_NE(mixed.output.find("  GET /not-allowed"), std::string::npos) << mixed.output;
}

// The count itself: a request under the lock adds one wait, of this thread, named by its path
// without its query; one without the lock adds none.
TEST(LockRuleCheck, TheCountTakesEachRequestUnderTheLockOnce) {
  zolt_client::net::HttpRequest r;
  r.url = "http://127.0.0.1:1/counted?secret=1";
  const std::uint64_t before = lock_rule::waits_under_lock(), here = lock_rule::waits_under_lock_here();
  (void)zolt_client::net::api_http_client().send(r);
  EXPECT_EQ(lock_rule::waits_under_lock(), before);
  zolt_client::FairMutex lock;
  {
    zolt_testing::WaitsUnderLockAllowed allowed("the count's own request");
    std::lock_guard held(lock);
    EXPECT_TRUE(lock_rule::held());
    (void)zolt_client::net::api_http_client().send(r);
  }
  EXPECT_FALSE(lock_rule::held());
  EXPECT_EQ(lock_rule::waits_under_lock(), before + 1);
  EXPECT_EQ(lock_rule::waits_under_lock_here(), here + 1);
  EXPECT_EQ(lock_rule::last_wait_under_lock(), "GET /counted");
  EXPECT_EQ(lock_rule::waits_under_lock_since(before), std::vector<std::string>{"GET /counted"});
}

}  // namespace
