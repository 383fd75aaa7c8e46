// Linking end to end through the loopback test server: alice's desk (A) has 50 conversations with
// bob, each with 50 texts stored, and links a new device (B). Timed from the offer to B holding
// every conversation's group and the imported bundle: the offer, B's acceptance, A's poll and the
// confirmation, then A's and B's sync rounds one after the other as their loops run them, and
// B's collection of the bundle. The rounds ask the inbox without waiting; in the program A's loop
// waits up to its 2 s fast poll between rounds that find nothing.
//
// Counters: `rounds`, A's rounds from the confirmation until B can read every conversation;
// `b_rounds`, B's rounds meanwhile. After the timing A writes once in every conversation and B
// must read each text, or the case fails.
#include <benchmark/benchmark.h>

#include <chrono>
#include <mutex>
#include <set>

#include "history.hpp"
#include "support.hpp"
#include "zolt_bench/once.hpp"
#include "zolt_client/linking/flows.hpp"
#include "zolt_client/records/payload/payload.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/sync/round.hpp"

namespace {

using integration::Device;
namespace linking = zolt_client::linking;

// 5 conversations of 5 texts in the tests.
const int kConversations = zolt_bench::sized(50, 5);
const int kTexts = zolt_bench::sized(50, 5);
// More rounds than the linking can take: a case that needs them is a failure, not a figure.
constexpr int kMaxRounds = 40;

template <class F>
auto on(const Device& d, F f) {
  std::lock_guard lock(d.handle.state->lock);
  return f(d.state(), d.client());
}

bool round_of(const Device& d) {
  return zolt_client::sync_round(d.handle, 0, zolt_client::standard_round()).has_value();
}

// The conversations whose group B's engine holds.
std::size_t joined(const Device& b, const std::vector<std::string>& ids) {
  return on(b, [&](auto& s, auto&) {
    std::size_t n = 0;
    for (const auto& id : ids) n += zolt_client::load_group(s, id).has_value();
    return n;
  });
}

struct Accounts {
  Device a, bob, b;
  std::vector<std::string> conversations;
};

std::expected<Accounts, std::string> accounts(const integration::TestServer& server) {
  Accounts out;
  const std::string alice = server.new_account("alice");
  auto a = integration::enroll(server, alice, "desk");
  auto bob = integration::enroll(server, server.new_account("bob"), "pc", kConversations);
  auto b = integration::enroll(server, alice, "laptop", kConversations);
  if (!a || !bob || !b) return std::unexpected(std::string("enrolment failed"));
  out.a = std::move(*a);
  out.bob = std::move(*bob);
  out.b = std::move(*b);
  for (int c = 0; c < kConversations; ++c) {
    auto group = integration::start_group(out.a, {&out.bob});
    if (!group) return std::unexpected(group.error());
    const std::string id = zolt_proto::hex_encode(*group);
    bench_history::add_texts(out.a.state(), id, kTexts);
    out.conversations.push_back(id);
  }
  if (!out.a.state().save()) return std::unexpected(std::string("save failed"));
  return out;
}

// A's text in every conversation reaches B: B reads them all.
std::string b_reads_every_conversation(const Accounts& acc) {
  std::set<std::string> texts;
  for (const auto& id : acc.conversations) {
    const std::string body = "after the link in " + id;
    texts.insert(body);
    auto posted = on(acc.a, [&](auto& s, auto& c) -> std::expected<void, zolt_client::Error> {
      auto group = zolt_client::load_group(s, id);
      if (!group) return std::unexpected(group.error());
      zolt_client::Payload::Text t;
      t.id = zolt_client::random_hex(8);
      t.ts = zolt_client::now_ms();
      t.body = body;
      return zolt_client::post_to_conversation(s, c, **group, zolt_client::Payload{t}.serialize());
    });
    if (!posted) return "A's text in " + id + ": " + posted.error().to_string();
  }
  for (int r = 0; r < 5 && !texts.empty(); ++r) {
    if (!round_of(acc.b)) return "a round of B failed";
    on(acc.b, [&](auto& s, auto&) {
      for (const auto& id : acc.conversations)
        s.messages.for_each(id, [&](const auto& m) { texts.erase(m.body); });
      return 0;
    });
  }
  return texts.empty() ? "" : "B did not read " + std::to_string(texts.size()) + " conversations";
}

void BM_LinkFiftyConversations(benchmark::State& st) {
  const auto* server = integration::shared_server();
  if (!server) {
    st.SkipWithError("the test server did not start");
    return;
  }
  double rounds = 0, b_rounds = 0;
  for (auto _ : st) {
    st.PauseTiming();
    auto acc = accounts(*server);
    if (!acc) {
      st.SkipWithError(acc.error().c_str());
      return;
    }
    st.ResumeTiming();

    auto made = on(acc->a, [](auto& s, auto&) { return linking::make_offer(s); });
    auto code = made ? on(acc->b, [&](auto& s, auto& c) { return linking::accept(s, c, made->qr); })
                     : std::expected<std::string, zolt_client::Error>(std::unexpected(made.error()));
    auto answered = on(acc->a, [](auto& s, auto& c) { return linking::poll(s, c); });
    if (!code || !answered || !*answered) {
      st.SkipWithError("the offer was not answered");
      return;
    }
    auto confirmed =
        on(acc->a, [&](auto& s, auto&) { return linking::confirm(s, (*answered)->device, *code); });
    if (!confirmed) {
      st.SkipWithError(confirmed.error().to_string().c_str());
      return;
    }
    int a_count = 0, b_count = 0;
    std::optional<linking::Finished> finished;
    while (a_count < kMaxRounds) {
      if (!round_of(acc->a) || !round_of(acc->b)) {
        st.SkipWithError("a round failed");
        return;
      }
      ++a_count;
      ++b_count;
      if (joined(acc->b, acc->conversations) < acc->conversations.size()) continue;
      auto done = on(acc->b, [](auto& s, auto& c) { return linking::finish(s, c); });
      if (done && done->phase == linking::Finished::Phase::done) {
        finished = *done;
        break;
      }
    }
    st.PauseTiming();
    if (!finished || finished->conversations != static_cast<std::uint64_t>(kConversations)) {
      st.SkipWithError("B did not get every conversation and its history");
      return;
    }
    if (const std::string missed = b_reads_every_conversation(*acc); !missed.empty()) {
      st.SkipWithError(missed.c_str());
      return;
    }
    rounds = a_count;
    b_rounds = b_count;
    st.ResumeTiming();
  }
  st.counters["rounds"] = rounds;
  st.counters["b_rounds"] = b_rounds;
}
BENCHMARK(BM_LinkFiftyConversations)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
