// A call's media keys for 16 participants over three epochs (what the page asks for every second),
// and one incoming ring applied to the table (the MLS decrypt before it is not counted).
#include <benchmark/benchmark.h>

#include "../../tests/support/fake_mls.hpp"
#include "zolt_client/calls/keys.hpp"
#include "zolt_client/calls/signals.hpp"
#include "zolt_client/calls/table.hpp"
#include "zolt_client/state/client.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/state.hpp"

namespace {

namespace calls = zolt_client::calls;
using zolt_client::testing::FakeConversation;
using zolt_client::testing::FakeGroup;

// The call has 15 listed participants with random pids, and the entry's own pid makes the
// sixteenth. All the base secrets are derived before the timed loop, so only the work of
// `frame_keys` is measured.
void BM_FrameKeys16x3(benchmark::State& bs) {
  FakeGroup group{crypto::Bytes(16, 3), 40, {"me@zolt.test/laptop", "bob@zolt.test/desk"}};
  calls::CallEntry entry;
  // `epoch_base` refuses an id that is not even-length hex, so the call id has to be generated as
  // hex.
  entry.record.id = zolt_client::random_hex(16);
  entry.pid = zolt_client::random_hex(16);
  for (int i = 0; i < 15; ++i) {
    std::string device = zolt_client::random_hex(4);
    device += "@zolt.test/d";
    entry.record.participants.push_back({zolt_client::random_hex(16), device, "p@zolt.test", true});
  }
  // Three epochs are as many as `kMaxEpochs` keeps usable. The group's epoch is set before each
  // call because `epoch_base` adds the secret of the current one only.
  for (std::uint64_t epoch : {41, 42, 43}) {
    group.epoch = epoch;
    if (!calls::epoch_base(FakeConversation(group), entry)) bs.SkipWithError("no base secret");
  }
  for (auto _ : bs) {
    auto keys = calls::frame_keys(entry, {});
    // No pid is requested, so the keys cover the own pid and the 15 participants: 16 pids times 3
    // epochs gives 48.
    if (!keys || keys->keys.size() != 48) bs.SkipWithError("wrong keys");
    benchmark::DoNotOptimize(keys);
  }
}
BENCHMARK(BM_FrameKeys16x3)->Unit(benchmark::kMicrosecond);

void BM_RingHandled(benchmark::State& bs) {
  zolt_client::State state;
  state.device_id = "me@zolt.test/bench-" + zolt_client::random_hex(4);
  state.auth_secret = crypto::SecretBytes(32, 5);
  auto& conv = state.conversations["c0"];
  conv.id = "c0";
  conv.active = true;
  auto handle = zolt_client::ClientHandle::create(std::move(state), "http://127.0.0.1:9");
  if (!handle) {
    bs.SkipWithError("no client");
    return;
  }
  // `state` was moved into the handle, so everything below reads the handle's copy.
  zolt_client::State& s = handle->state->state;
  FakeConversation group(FakeGroup{crypto::Bytes(16, 3), 7, {s.device_id, "bob@zolt.test/desk"}});
  zolt_client::Signal ring;
  ring.kind = zolt_client::SignalKind::ring;
  ring.room = zolt_client::random_hex(32);
  ring.pid = zolt_client::random_hex(16);
  ring.rec = true;
  const std::string sender = "bob@zolt.test/desk";
  auto t = calls::table(s);
  for (auto _ : bs) {
    // A new id makes each pass enter a new call, with a current time so that the ring does not age
    // during the run.
    ring.call = zolt_client::random_hex(16);
    ring.ts = zolt_client::now_ms();
    auto events = calls::handle_signal(s, *handle->client, "c0", group, sender, ring);
    if (!events || events->size() != 1) bs.SkipWithError("the ring was not entered");
    // Locked only once `handle_signal` has returned, and released at the end of the pass. Erasing
    // the call keeps the table from growing with the iterations; its small cost is part of the
    // measured time.
    std::lock_guard lock(t->mutex);
    t->calls.erase(ring.call);
  }
}
BENCHMARK(BM_RingHandled)->Unit(benchmark::kMicrosecond);

}  // namespace
