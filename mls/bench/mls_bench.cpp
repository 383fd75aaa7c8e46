// MLS costs on the X-Wing suite: key packages, commits that add a member to groups of 10, 100 and
// 1000, processing such a commit, and a 1 KiB application message.
//
// The large groups are grown the way real ones fill their trees: each new member commits an
// update right after joining, so parent nodes carry keys and a commit encrypts to one node per
// level rather than to every member.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>

#include "mls/group.hpp"

namespace {

using namespace mls;

const CipherSuite& suite() {
  static const CipherSuite s = *CipherSuite::create(kSuiteXWing);
  return s;
}

LeafParams params(int i) {
  LeafParams p;
  p.credential.identity = crypto::to_bytes("member-" + std::to_string(i));
  p.capabilities = {{kMls10}, {suite().id()}, {}, {}, {kCredentialBasic}};
  p.lifetime = {0, UINT64_MAX};
  return p;
}

SignatureKey signer() {
  auto kp = suite().generate_signature_key();
  return {std::move(kp.private_key), std::move(kp.public_key)};
}

KeyPackageSecrets key_package(int i) {
  auto kp = create_key_package(suite(), params(i), signer());
  if (!kp) std::abort();
  return std::move(*kp);
}

template <class T>
T must(Result<T> r) {
  if (!r) {
    std::fprintf(stderr, "bench setup: %s\n", r.error().text.c_str());
    std::abort();
  }
  return std::move(*r);
}
void must(Result<void> r) {
  if (!r) {
    std::fprintf(stderr, "bench setup: %s\n", r.error().text.c_str());
    std::abort();
  }
}

struct Pair {
  Group alice;  // the committer
  Group bob;    // another member who processes
};

// A group of `size` members seen by its creator and by its second member.
const Pair& group_of(int size) {
  static std::map<int, Pair> groups;
  if (auto it = groups.find(size); it != groups.end()) return it->second;
  GroupConfig config;
  Group alice = must(Group::create(suite(), crypto::to_bytes("bench-" + std::to_string(size)), params(0), signer(), config));
  std::optional<Group> bob;
  for (int i = 1; i < size; ++i) {
    KeyPackageSecrets kp = key_package(i);
    CommitOutput add = must(alice.commit({kp.key_package}, {}, false));
    if (bob) must(bob->process(add.commit));
    must(alice.merge_pending());
    Group joined = must(Group::join(std::get<Welcome>(add.welcome->body), kp, config));
    CommitOutput update = must(joined.commit({}, {}));
    must(alice.process(update.commit));
    if (bob) must(bob->process(update.commit));
    must(joined.merge_pending());
    if (i == 1) bob = std::move(joined);
  }
  return groups.emplace(size, Pair{std::move(alice), std::move(*bob)}).first->second;
}

void BM_KeyPackageCreate(benchmark::State& state) {
  SignatureKey s = signer();
  for (auto _ : state) benchmark::DoNotOptimize(create_key_package(suite(), params(1), s));
}

void BM_CommitAddOne(benchmark::State& state) {
  const Pair& g = group_of(static_cast<int>(state.range(0)));
  KeyPackage newcomer = key_package(9999).key_package;
  for (auto _ : state) {
    state.PauseTiming();
    Group alice = g.alice;
    state.ResumeTiming();
    benchmark::DoNotOptimize(alice.commit({newcomer}, {}));
  }
}

void BM_ProcessCommitAddOne(benchmark::State& state) {
  const Pair& g = group_of(static_cast<int>(state.range(0)));
  Group alice = g.alice;
  MlsMessage commit = must(alice.commit({key_package(9999).key_package}, {})).commit;
  for (auto _ : state) {
    state.PauseTiming();
    Group bob = g.bob;
    state.ResumeTiming();
    auto r = bob.process(commit);
    if (!r) state.SkipWithError(r.error().text.c_str());
  }
}

// A commit with no proposals that refreshes the committer's path: no Welcome, so no copy of the tree.
void BM_CommitUpdate(benchmark::State& state) {
  const Pair& g = group_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    Group alice = g.alice;
    state.ResumeTiming();
    benchmark::DoNotOptimize(alice.commit({}, {}));
  }
}

void BM_ProcessCommitUpdate(benchmark::State& state) {
  const Pair& g = group_of(static_cast<int>(state.range(0)));
  Group alice = g.alice;
  MlsMessage commit = must(alice.commit({}, {})).commit;
  for (auto _ : state) {
    state.PauseTiming();
    Group bob = g.bob;
    state.ResumeTiming();
    auto r = bob.process(commit);
    if (!r) state.SkipWithError(r.error().text.c_str());
  }
}

void BM_EncryptDecrypt1KiB(benchmark::State& state) {
  const Pair& g = group_of(2);
  Group alice = g.alice, bob = g.bob;
  Bytes message(1024, 0x61);
  for (auto _ : state) {
    MlsMessage m = must(alice.encrypt(message));
    auto r = bob.process(m);
    if (!r) state.SkipWithError(r.error().text.c_str());
  }
}

}  // namespace

BENCHMARK(BM_KeyPackageCreate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CommitAddOne)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProcessCommitAddOne)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CommitUpdate)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProcessCommitUpdate)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncryptDecrypt1KiB)->Unit(benchmark::kMicrosecond);
