// A device process killed (SIGKILL) at points of its item phase restarts from its state file and
// ends up with every message exactly once: what was not saved comes again from the server, what
// was saved but not acknowledged is acknowledged without being applied again.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "support.hpp"
#include "sync_support.hpp"
#include "zolt_client/sync/round.hpp"
#include "zolt_testing/fork.hpp"

namespace integration {
namespace {

enum class KillAt { while_applying, after_failed_ack, after_lost_ack_reply, after_ack };

class Kill : public SharedServerTest {
 protected:
  void SetUp() override {
    SharedServerTest::SetUp();
    if (HasFatalFailure()) return;
    laptop = enroll_or_fail(*server, server->new_account("alice"), "laptop");
    desk = enroll_or_fail(*server, server->new_account("bob"), "desk");
    parts.process_group_message = process_with_engine;
  }

  // Runs one round of the device's saved state in a child process that kills itself at `at`.
  // Whether the child died by SIGKILL.
  bool killed_round(KillAt at) {
    const pid_t pid = zolt_testing::fork_when_quiet();
    if (pid == 0) {
      auto device = reopen(laptop);
      if (!device) ::_exit(3);
      zolt_client::RoundParts p = parts;
      int applied = 0;
      if (at == KillAt::while_applying) {
        p.process_group_message = [&](zolt_client::State& s, const zolt_client::net::Client& api,
                                      std::string_view id, crypto::ByteView bytes) {
          auto r = process_with_engine(s, api, id, bytes);
          if (++applied == 2) ::raise(SIGKILL);
          return r;
        };
      }
      if (at == KillAt::after_ack)
        p.flush_receipts = [](zolt_client::State&, const zolt_client::net::Client&) { ::raise(SIGKILL); };
      (void)zolt_client::sync_round(device->handle, 0, p);
      ::raise(SIGKILL);
      ::_exit(4);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  zolt_client::RoundParts parts;
  Device laptop, desk;
};

TEST_F(Kill, ADeviceKilledInItsItemPhaseRestartsWithEveryMessageExactlyOnce) {
  const crypto::Bytes group = invite(desk, {&laptop});
  ASSERT_TRUE(zolt_client::sync_round(laptop.handle, 0, parts));
  struct Case {
    const char* name;
    KillAt at;
    nlohmann::json fault;  // on the acknowledgement, when set
  };
  const Case cases[] = {
      {"while applying", KillAt::while_applying, nullptr},
      {"after a failed acknowledgement", KillAt::after_failed_ack, {{"status", 503}}},
      {"after an acknowledgement whose reply was lost",
       KillAt::after_lost_ack_reply,
       {{"action", "cut_served"}}},
      {"after the acknowledgement", KillAt::after_ack, nullptr},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 1; i <= 4; ++i) {
      const std::string text = std::string(c.name) + " " + std::to_string(i);
      send_text(desk, group, {&laptop}, text);
      expected.push_back(text);
    }
    if (!c.fault.is_null()) {
      nlohmann::json rule = c.fault;
      rule["path"] = "/v1/inbox/ack";
      server->fault(rule);
    }
    ASSERT_TRUE(killed_round(c.at));
    server->clear_faults();

    // The restart: the state file as the killed process left it, then rounds until the inbox is empty.
    auto restarted = reopen(laptop);
    ASSERT_TRUE(restarted) << restarted.error();
    laptop = std::move(*restarted);
    for (int round = 0; round < 3 && waiting(*server, laptop) > 0; ++round) {
      auto events = zolt_client::sync_round(laptop.handle, 0, parts);
      ASSERT_TRUE(events) << events.error().to_string();
      for (const auto& e : *events)
        EXPECT_FALSE(std::holds_alternative<zolt_client::ClientEvent::Alert>(e.value))
            << zolt_client::events_json(*events);
    }
    EXPECT_EQ(waiting(*server, laptop), 0u);
    auto got = texts(laptop);
    auto want = expected;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace integration
