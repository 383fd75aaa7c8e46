// Receiving at volume: 1,000 text messages from 10 senders in 5 conversations, decrypted,
// dispatched, applied and saved once; in process (the items' bytes already fetched) and through
// the loopback test server (fetch and acknowledgement included). Also the cost of one post.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "../tests/harness.hpp"
#include "zolt_bench/once.hpp"
#include "zolt_client/messaging/findings.hpp"
#include "zolt_client/records/payload/payload.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/send/start.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_core/engine.hpp"
#include "zolt_proto/encoding.hpp"

namespace {

namespace zc = zolt_client;
using integration::Device;

// Measures sending and receiving in one shared setting: a loopback server, one receiver and ten
// senders who are all in the same five conversations. post_all puts a load into the inboxes,
// take_all empties the receiver's inbox, and apply_all decrypts, applies and saves what was taken.
// The three benchmarks use the same world, so what one leaves waiting is met by the next. Each
// times itself with the steady clock and reports seconds per message.
constexpr int kSenders = 10;
constexpr int kConversations = 5;
// 10 x 5 x 20 = 1,000 messages; 100 in the tests.
const int kPerSenderAndConversation = zolt_bench::sized(20, 2);

// ok stays false until the whole set-up has succeeded, so a half-built world can be returned and
// recognised. Members are destroyed in reverse order, so the devices go before the server they
// talk to.
struct World {
  std::unique_ptr<integration::TestServer> server;
  Device receiver;
  std::vector<Device> senders;
  std::vector<std::string> conversations;
  bool ok = false;
};

// Built on the first call and kept for the whole run, outside the timed loops. A failed set-up is
// kept too: it is not tried again, and every benchmark then skips with an error.
World& world() {
  static World w = [] {
    World w;
    w.server = integration::TestServer::start();
    if (!w.server) return w;
    auto r = integration::enroll(*w.server, w.server->new_account("reader"), "desk", 2);
    if (!r) return w;
    w.receiver = std::move(*r);
    std::vector<std::string> accounts;
    for (int i = 0; i < kSenders; ++i) {
      const std::string name = w.server->new_account("sender");
      auto d = integration::enroll(*w.server, name, "pc", kConversations + 1);
      if (!d) return w;
      w.senders.push_back(std::move(*d));
      accounts.push_back(name + "@zolt.test");
    }
    for (int c = 0; c < kConversations; ++c) {
      auto started = zc::start_conversation(w.receiver.state(), w.receiver.client(), zc::Announcer{},
                                            accounts, "bench", std::nullopt, std::nullopt);
      if (!started) return w;
      w.conversations.push_back(started->id);
    }
    // The senders must take in their invitations before post_all runs, because it looks up each
    // conversation in the sender's own state and gives up if it is missing.
    for (auto& s : w.senders)
      if (!messaging_test::sync(s).errors.empty()) return w;
    w.ok = true;
    return w;
  }();
  return w;
}

// Each payload gets a random id and the current time, so no two posts carry the same bytes.
zc::Payload text(int n) {
  zc::payload::Text t;
  t.id = zc::random_hex(8);
  t.ts = zc::now_ms();
  t.body = "message number " + std::to_string(n) + " with a few more words in it";
  return zc::Payload{t};
}

// Every sender posts its share into every conversation; the time of each post is added.
double post_all(World& w) {
  // Only the post calls are summed; looking up the group and building the payload stay outside the
  // clock. A sum of durations is never negative, so -1 can stand for a failure.
  double seconds = 0;
  int n = 0;
  for (auto& s : w.senders)
    for (const auto& id : w.conversations) {
      auto raw = zolt_proto::hex_decode(id);
      auto group = s.state().mls->conversation(*raw);
      if (!group) return -1;
      for (int i = 0; i < kPerSenderAndConversation; ++i) {
        const auto bytes = text(n++).serialize();
        const auto start = std::chrono::steady_clock::now();
        if (!zc::post_to_conversation(s.state(), s.client(), **group, bytes)) return -1;
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      }
    }
  return seconds;
}

// Counts the group messages that were applied without an error; other items are skipped and
// failures are not counted. The state is saved once at the end, because processing a message does
// not save, so that one save is part of the time measured around this call.
std::size_t apply_all(Device& d, const std::vector<zc::net::InboxItem>& items) {
  std::size_t applied = 0;
  for (const auto& item : items) {
    auto bytes = zolt_proto::b64_decode(item.payload);
    auto kind = zolt_core::group_id_of(*bytes);
    const auto* g = std::get_if<zolt_core::MessageKind::Group>(&kind.value);
    if (!g) continue;
    auto got = zc::findings::process_group_message(d.state(), d.client(), zolt_proto::hex_encode(g->group_id),
                                                   *bytes);
    if (got) ++applied;
  }
  (void)d.state().save();
  return applied;
}

// Every waiting item, page after page, each page acknowledged.
std::optional<std::vector<zc::net::InboxItem>> take_all(Device& d) {
  std::vector<zc::net::InboxItem> all;
  while (true) {
    auto page = integration::take_inbox(d);
    if (!page) return std::nullopt;
    // The loop ends only on an empty page, so there is one more request after the last full one.
    // It depends on each page being acknowledged, or the same items would come back again.
    if (page->empty()) return all;
    all.insert(all.end(), page->begin(), page->end());
  }
}

void BM_PostThroughServer(benchmark::State& state) {
  World& w = world();
  if (!w.ok) return state.SkipWithError("the test server world did not start");
  for (auto _ : state) {
    const double seconds = post_all(w);
    if (seconds < 0) return state.SkipWithError("a post failed");
    // The average for one post: at full size the sum is divided by 10 x 5 x 20 = 1,000. The
    // messages are not received here and stay in the inbox.
    state.SetIterationTime(seconds / (kSenders * kConversations * kPerSenderAndConversation));
  }
}

void BM_ReceiveInProcess(benchmark::State& state) {
  World& w = world();
  if (!w.ok) return state.SkipWithError("the test server world did not start");
  for (auto _ : state) {
    // The reported time is the one given to SetIterationTime. Pausing only keeps the preparation
    // out of the library's own timer.
    state.PauseTiming();
    // Every repetition receives a load of its own: what is still waiting (the posts of the post
    // benchmark) is applied first, untimed, so the receiver stays in step with its groups.
    auto left = take_all(w.receiver);
    if (!left) return state.SkipWithError("inbox");
    apply_all(w.receiver, *left);
    if (post_all(w) < 0) return state.SkipWithError("a post failed");
    // Fetched before the clock starts, so only decoding, decrypting, applying and saving are
    // measured.
    auto items = take_all(w.receiver);
    state.ResumeTiming();
    if (!items) return state.SkipWithError("inbox");
    const auto start = std::chrono::steady_clock::now();
    const std::size_t applied = apply_all(w.receiver, *items);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Guards the division below.
    if (applied == 0) return state.SkipWithError("nothing applied");
    // If 1,000 messages take 0.5 s, this reports 500 microseconds each.
    state.SetIterationTime(seconds / static_cast<double>(applied));
    state.counters["messages"] = static_cast<double>(applied);
  }
}

// Only the posting is left out of the time. The inbox is not emptied first, so anything still
// waiting is fetched and applied within the clock as well, and dividing by the number applied
// keeps the figure per message.
void BM_ReceiveThroughServer(benchmark::State& state) {
  World& w = world();
  if (!w.ok) return state.SkipWithError("the test server world did not start");
  for (auto _ : state) {
    state.PauseTiming();
    if (post_all(w) < 0) return state.SkipWithError("a post failed");
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto items = take_all(w.receiver);  // fetch and acknowledgement
    if (!items) return state.SkipWithError("inbox");
    const std::size_t applied = apply_all(w.receiver, *items);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds / static_cast<double>(applied));
    state.counters["messages"] = static_cast<double>(applied);
  }
}

// One iteration is already a full load, so the count is fixed and not left to the library to
// raise. Benchmarks run in the order they are registered, so the in-process one is the first to
// meet what the posts left behind.
BENCHMARK(BM_PostThroughServer)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReceiveInProcess)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReceiveThroughServer)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
