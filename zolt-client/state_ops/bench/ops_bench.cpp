// Applying incoming texts to a state of 50 conversations (each with the notification decision), and
// the expiry sweep over 50,000 stored messages. Times are per operation.
#include <benchmark/benchmark.h>

#include <string>

#include "zolt_bench/once.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/state_ops/incoming.hpp"
#include "zolt_client/state_ops/keeping.hpp"
#include "zolt_proto/clock.hpp"

namespace {

using namespace zolt_client;

// A fixed present, given to the clock in both benchmarks, so message ages and expiry do not depend
// on when they run.
constexpr std::uint64_t kNow = 1'800'000'000'000;
constexpr int kConversations = 50;
// In the tests: 100 texts and 100 stored messages a conversation, two repetitions.
const int kTexts = zolt_bench::sized(10000, 100);
// Over 50 conversations this gives 50,000 stored messages at full size and 5,000 in the short run.
const int kStored = zolt_bench::sized(1000, 100);
const int kRepetitions = zolt_bench::sized(5, 2);

State fifty_conversations() {
  State s;
  s.device_id = "me@home.test/laptop";
  s.ws.prefs.keywords = {"deploy", "\u00e9quipe", "Incident"};
  s.ws.prefs.dnd = Dnd{1320, 420, {}};
  for (int c = 0; c < kConversations; ++c) {
    auto id = std::string("c").append(std::to_string(c));
    auto& conv = s.conversations[id];
    conv.id = id;
    // Conversations 0, 3, up to 48 are direct, which makes 17 direct and 33 groups.
    conv.kind = c % 3 == 0 ? ConvKind::direct : ConvKind::group;
    conv.members = {"me@home.test", "bob@home.test", "carol@home.test"};
    conv.active = true;
  }
  return s;
}

// 10,000 texts spread over the 50 conversations, each applied with its notification decision.
void BM_ApplyText(benchmark::State& bs) {
  zolt_proto::FixedClock clock(static_cast<std::int64_t>(kNow));
  State s = fifty_conversations();
  std::uint64_t n = 0;
  const std::string device = "bob@home.test/phone", account = "bob@home.test";
  for (auto _ : bs) {
    // Starts from a state without messages, outside the timing. n is 0 at the start of each run,
    // so the first text already finds a fresh state.
    if (n % static_cast<std::uint64_t>(kTexts) == 0) {
      bs.PauseTiming();
      s = fifty_conversations();
      bs.ResumeTiming();
    }
    payload::Text t;
    t.id = std::to_string(n);
    t.ts = kNow - 1000;
    // Holds the keyword "deploy" as written and "équipe" with a capital É, while the mention below
    // names someone other than this user.
    t.body = "Is the deploy of the release done? The \u00c9quipe asks; reply when you can.";
    t.mentions = {"carol@home.test"};
    // Round robin: text 49 goes to c49 and text 50 to c0 again, so 10,000 texts put 200 in each
    // conversation.
    auto conv = std::string("c").append(std::to_string(n % kConversations));
    auto r = apply_text({s, conv, device, account}, std::move(t));
    benchmark::DoNotOptimize(r);
    ++n;
  }
}
BENCHMARK(BM_ApplyText)
    ->Iterations(kTexts)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

// The sweep over 50,000 stored messages of which 1 in 10 has expired.
void BM_ExpirySweep(benchmark::State& bs) {
  zolt_proto::FixedClock clock(static_cast<std::int64_t>(kNow));
  State base = fifty_conversations();
  for (int c = 0; c < kConversations; ++c) {
    Message::List list;
    for (int i = 0; i < kStored; ++i) {
      Message m;
      m.id = std::to_string(c * kStored + i);
      m.from = "bob@home.test/phone";
      m.body = "a stored message";
      m.ts = kNow - 10000;
      // Already past by one millisecond. With 1,000 messages a list, 100 expire in each
      // conversation, 5,000 in all.
      if (i % 10 == 0) m.expires_ms = kNow - 1;
      if (i % 7 == 0) m.ttl = 86400;
      list.push_back(std::move(m));
    }
    base.messages.set(std::string("c").append(std::to_string(c)), std::move(list));
  }
  for (auto _ : bs) {
    bs.PauseTiming();
    // Each iteration sweeps its own copy, because a second sweep of the same state would find the
    // expired messages already gone.
    State s = base;
    bs.ResumeTiming();
    auto events = expire_messages(s);
    benchmark::DoNotOptimize(events);
  }
}
BENCHMARK(BM_ExpirySweep)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace
