// The costs of the workspace log at its largest: re-folding a log of 5,000 records, merging a
// message of 400 new records into a log, and checking one received record (signature included).
#include <benchmark/benchmark.h>

#include "../tests/harness.hpp"
#include "zolt_bench/once.hpp"
#include "zolt_client/team_log/exchange.hpp"
#include "zolt_client/team_log/fold.hpp"

namespace {

using namespace team_log_test;

// A full log of 5,000 records and a message of its last 400; a tenth of each in the tests.
const std::size_t kRecords = zolt_bench::sized<std::size_t>(5000, 500);
const std::size_t kNew = zolt_bench::sized<std::size_t>(400, 40);
const std::size_t kHeld = kRecords - kNew;

// The benchmarks' authors are all in the workspace.
const tl::InTeam everyone = [](const std::string&) { return true; };

// A workspace whose owner made `n` records in one chain (genesis first): topic changes, with a
// channel registered and a role given now and then.
struct Log {
  Home home;
  Device owner = device(home, "alice", "d1", 0xC1);
  zc::TeamLog log;
  std::string team;
  std::vector<std::string> ids;

  explicit Log(std::size_t n) {
    team = start(log, owner);
    ids.push_back(log.recs.begin()->first);
    for (std::size_t i = 1; i < n; ++i) append(i);
    tl::refold(log);
  }
  zc::Op op(std::size_t i) const {
    if (i % 50 == 0)
      return op_of(zc::Op::Channel{zolt_proto::hex_encode(crypto::Bytes(16, static_cast<std::uint8_t>(i))),
                                   true, true, std::nullopt, std::nullopt});
    if (i % 70 == 0)
      return op_of(zc::Op::Role{std::string("u").append(std::to_string(i)).append("@home.example"),
                                zc::TeamRole::guest});
    return op_of(zc::Op::Set{std::nullopt, "topic " + std::to_string(i), std::nullopt});
  }
  tl::Made make_on(const std::string& prev, std::size_t i) const {
    return tl::make_record_after(&log, prev, team, owner.id(), owner.att, owner.auth.seed(), op(i),
                                 kNowMs + i)
        .value();
  }
  void append(std::size_t i) {
    auto m = make_on(ids.back(), i);
    log.recs[m.id] = m.rec;
    ids.push_back(m.id);
  }
  tl::Me me() const { return {"bob@home.example/d1", "bob@home.example", {}, {}}; }
};

void BM_Refold5000(benchmark::State& st) {
  Log l(kRecords);
  for (auto _ : st) {
    tl::refold_full(l.log);
    benchmark::DoNotOptimize(l.log.state);
  }
  st.counters["chain"] = static_cast<double>(l.log.chain.size());
}
BENCHMARK(BM_Refold5000)->Unit(benchmark::kMillisecond);

// A device holding the first 4,600 records receives the last 400 in one message: the records
// checked and inserted, then the re-fold and settling of the merge.
struct Merge {
  Log full{kRecords};
  zc::TeamLog held;
  std::vector<nlohmann::json> message;
  Merge() {
    for (std::size_t i = 0; i < kHeld; ++i) held.recs[full.ids[i]] = full.log.recs.at(full.ids[i]);
    tl::refold(held);
    for (std::size_t i = kHeld; i < kRecords; ++i)
      message.push_back(full.log.recs.at(full.ids[i]).to_value());
  }
};

void BM_MergeOf400(benchmark::State& st) {
  Merge m;
  const auto keys = m.full.home.lookup();
  std::vector<tl::Verified> accepted;
  {
    zc::TeamLog copy = m.held;
    accepted = tl::take_records(copy, m.full.team, m.message, kNowMs + 10000, keys, everyone).value();
  }
  zc::TeamLog log;  // the last round's copy goes while the clock is stopped
  for (auto _ : st) {
    st.PauseTiming();
    log = m.held;
    for (const auto& v : accepted) log.recs[v.id] = m.full.log.recs.at(v.id);
    st.ResumeTiming();
    auto merged = tl::merge(log, m.full.team, kHeld, accepted, m.full.me(), kNowMs + 10000);
    benchmark::DoNotOptimize(merged);
    if (log.chain.size() != kRecords) st.SkipWithError("the merge did not chain every record");
  }
}
BENCHMARK(BM_MergeOf400)->Unit(benchmark::kMillisecond);

// A message of 400 records that fork from entry 4,200 of a 4,600-record chain: the fold is done
// again from the fork on, where both branches are tried.
void BM_MergeOf400AtFork(benchmark::State& st) {
  Log held(kHeld);
  std::vector<nlohmann::json> message;
  const std::size_t fork = kHeld - kNew;
  std::string prev = held.ids[fork - 1];
  for (std::size_t i = 0; i < kNew; ++i) {
    auto m =
        tl::make_record_after(
            nullptr, prev, held.team, held.owner.id(), held.owner.att, held.owner.auth.seed(),
            op_of(zc::Op::Set{std::nullopt, "fork " + std::to_string(i), std::nullopt}), kNowMs + fork + i)
            .value();
    message.push_back(m.rec.to_value());
    prev = m.id;
  }
  const auto keys = held.home.lookup();
  zc::TeamLog with;
  std::vector<tl::Verified> accepted;
  {
    with = held.log;
    accepted = tl::take_records(with, held.team, message, kNowMs + 10000, keys, everyone).value();
  }
  zc::TeamLog log;
  for (auto _ : st) {
    st.PauseTiming();
    log = held.log;
    for (const auto& v : accepted) log.recs[v.id] = with.recs.at(v.id);
    st.ResumeTiming();
    auto merged = tl::merge(log, held.team, kHeld, accepted, held.me(), kNowMs + 10000);
    benchmark::DoNotOptimize(merged);
    if (log.chain.size() != kHeld) st.SkipWithError("the fork did not settle on one branch");
  }
}
BENCHMARK(BM_MergeOf400AtFork)->Unit(benchmark::kMillisecond);

// The same message taken whole: 400 records checked (signatures included) and the merge.
void BM_ReceiveOf400(benchmark::State& st) {
  Merge m;
  const auto keys = m.full.home.lookup();
  zc::TeamLog log;
  for (auto _ : st) {
    st.PauseTiming();
    log = m.held;
    st.ResumeTiming();
    auto accepted = tl::take_records(log, m.full.team, m.message, kNowMs + 10000, keys, everyone).value();
    auto merged = tl::merge(log, m.full.team, kHeld, accepted, m.full.me(), kNowMs + 10000);
    benchmark::DoNotOptimize(merged);
    if (log.chain.size() != kRecords) st.SkipWithError("the merge did not chain every record");
  }
}
BENCHMARK(BM_ReceiveOf400)->Unit(benchmark::kMillisecond);

void BM_VerifyOneRecord(benchmark::State& st) {
  Log l(2);
  const auto keys = l.home.lookup();
  const zc::SignedRecord& rec = l.log.recs.at(l.ids[1]);
  for (auto _ : st) {
    auto v = tl::verify_received(rec, l.team, kNowMs + 10000, keys);
    if (!v) st.SkipWithError("the record did not verify");
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_VerifyOneRecord)->Unit(benchmark::kMicrosecond);

}  // namespace
