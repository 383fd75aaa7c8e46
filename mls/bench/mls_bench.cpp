// MLS costs on the X-Wing suite: key packages, a group's creation, commits that add a member to
// groups of 2, 10, 100 and 1000 (whole, without the update path, and split into the commit and its
// Welcome), processing such a commit, joining from its Welcome (beside the same join on one thread),
// update-only commits, the removed member's processing of its removal, and a 1 KiB application message with
// the signature floor under it. mls/bench/ts-mls/compare.mjs runs these beside ts-mls in turns. Rows with a
// target print it beside their figure (`target_*`, `met` 1 or 0).
//
// The large groups are grown the way real ones fill their trees: each new member commits an
// update right after joining, so parent nodes carry keys and a commit encrypts to one node per
// level rather than to every member.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <vector>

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
  Group alice = must(
      Group::create(suite(), crypto::to_bytes("bench-" + std::to_string(size)), params(0), signer(), config));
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

// Times `step` on a fresh copy of the committer of a group of `state.range(0)` members.
template <class F>
void on_copies_of_alice(benchmark::State& state, F&& step) {
  const Pair& g = group_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    Group alice = g.alice;
    state.ResumeTiming();
    benchmark::DoNotOptimize(step(alice));
  }
}

// Times the processing of the commit `make` gives (from a copy of the committer) on a fresh copy
// of another member of a group of `state.range(0)` members; `after` checks that member once done.
template <class Make, class After = void (*)(benchmark::State&, const Group&)>
void processed_by_copies_of_bob(
    benchmark::State& state, Make&& make, After&& after = [](benchmark::State&, const Group&) {}) {
  const Pair& g = group_of(static_cast<int>(state.range(0)));
  Group alice = g.alice;
  MlsMessage commit = must(make(alice, g)).commit;
  for (auto _ : state) {
    state.PauseTiming();
    Group bob = g.bob;
    state.ResumeTiming();
    auto r = bob.process(commit);
    if (!r) state.SkipWithError(r.error().text.c_str());
    after(state, bob);
  }
}

// A group made by its first member, who makes its leaf (an HPKE key pair and the leaf's signature).
void BM_GroupCreate(benchmark::State& state) {
  SignatureKey s = signer();
  GroupConfig config;
  const Bytes id = crypto::to_bytes("bench-create");
  for (auto _ : state) benchmark::DoNotOptimize(Group::create(suite(), id, params(0), s, config));
}

void BM_KeyPackageCreate(benchmark::State& state) {
  SignatureKey s = signer();
  for (auto _ : state) benchmark::DoNotOptimize(create_key_package(suite(), params(1), s));
}

// The whole add: the commit, its Welcome and keeping it pending.
void BM_CommitAddOne(benchmark::State& state) {
  KeyPackage newcomer = key_package(9999).key_package;
  on_copies_of_alice(state, [&](Group& alice) { return alice.commit({newcomer}, {}); });
}

// The add without an update path, which the protocol leaves out of a commit of adds alone.
void BM_CommitAddOneWithoutPath(benchmark::State& state) {
  KeyPackage newcomer = key_package(9999).key_package;
  on_copies_of_alice(state, [&](Group& alice) { return alice.commit({newcomer}, {}, false); });
}

// The commit alone (proposals, path, key schedule, confirmation tag): grows with the depth.
void BM_CommitAddOneWithoutWelcome(benchmark::State& state) {
  KeyPackage newcomer = key_package(9999).key_package;
  on_copies_of_alice(state, [&](Group& alice) { return alice.stage_commit({newcomer}, {}); });
}

// The Welcome of that commit, which carries the whole tree: grows with the group. Each one is
// built right after its own commit, as in a real add, so its large buffers are fresh memory.
void BM_WelcomeAddOne(benchmark::State& state) {
  const Pair& g = group_of(static_cast<int>(state.range(0)));
  KeyPackage newcomer = key_package(9999).key_package;
  for (auto _ : state) {
    state.PauseTiming();
    Group alice = g.alice;
    Group::StagedCommit staged = must(alice.stage_commit({newcomer}, {}));
    state.ResumeTiming();
    CommitOutput out;
    must(alice.welcome(staged, out));
    benchmark::DoNotOptimize(out);
  }
}

// The newcomer's side of that add: the Welcome opened and the whole tree it carries checked (every
// leaf's signature, the parent hashes), as a person joining a channel of that size does. Each
// join on the threads the library picks is followed by one on the calling thread alone, in turns,
// so the load of the moment weighs on both: `ms` and `one_thread_ms`; a join is to be no slower
// than the one-thread one (within 5 %, the spread of two runs of the same code) and at 1,000 at
// least twice as fast.
void BM_JoinFromWelcome(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const Pair& g = group_of(static_cast<int>(state.range(0)));
  KeyPackageSecrets newcomer = key_package(9999);
  Group alice = g.alice;
  CommitOutput add = must(alice.commit({newcomer.key_package}, {}));
  const Welcome& welcome = std::get<Welcome>(add.welcome->body);
  GroupConfig config;
  Clock::duration threaded{}, alone{};
  auto join = [&](unsigned threads, Clock::duration& spent) {
    set_check_threads(threads);
    const auto t = Clock::now();
    auto joined = Group::join(welcome, newcomer, config);
    spent += Clock::now() - t;
    if (!joined) state.SkipWithError(joined.error().text.c_str());
    benchmark::DoNotOptimize(joined);
  };
  for (auto _ : state) {
    join(0, threaded);
    state.PauseTiming();
    join(1, alone);
    state.ResumeTiming();
  }
  set_check_threads(0);
  const double n = static_cast<double>(state.iterations());
  const double ms = std::chrono::duration<double, std::milli>(threaded).count() / n;
  const double one = std::chrono::duration<double, std::milli>(alone).count() / n;
  state.counters["ms"] = ms;
  state.counters["one_thread_ms"] = one;
  state.counters["speedup"] = one / ms;
  state.counters["threads"] = check_threads();
  bool met = ms <= one * 1.05;
  if (state.range(0) == 1000) {
    state.counters["target_ms"] = 45;
    met = met && ms <= 45 && one / ms >= 2;
  }
  state.counters["met"] = met;
}

void BM_ProcessCommitAddOne(benchmark::State& state) {
  processed_by_copies_of_bob(
      state, [](Group& alice, const Pair&) { return alice.commit({key_package(9999).key_package}, {}); });
}

void BM_ProcessCommitAddOneWithoutPath(benchmark::State& state) {
  processed_by_copies_of_bob(state, [](Group& alice, const Pair&) {
    return alice.commit({key_package(9999).key_package}, {}, false);
  });
}

// A key store that counts the bytes put into it.
struct CountingStore final : KeyStore {
  MemoryKeyStore inner;
  std::size_t written = 0;
  Result<std::optional<SecretBytes>> get(ByteView key) const override { return inner.get(key); }
  Result<void> put(ByteView key, ByteView value) override {
    written += key.size() + value.size();
    return inner.put(key, value);
  }
  Result<void> erase(ByteView key) override { return inner.erase(key); }
};

// The same add processed by a member whose group is bound to a key store, as the engine keeps
// it: `written_kb` is what the commit wrote into the store, `stored_kb` the whole group there.
void BM_ProcessCommitAddOneStored(benchmark::State& state) {
  const Pair& g = group_of(static_cast<int>(state.range(0)));
  Group alice = g.alice;
  MlsMessage commit = must(alice.commit({key_package(9999).key_package}, {})).commit;
  double written = 0, stored = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Group bob = g.bob;
    CountingStore store;
    must(bob.bind(store));
    stored = static_cast<double>(store.written);
    store.written = 0;
    state.ResumeTiming();
    auto r = bob.process(commit);
    if (!r) state.SkipWithError(r.error().text.c_str());
    written = static_cast<double>(store.written);
  }
  state.counters["written_kb"] = written / 1024;
  state.counters["stored_kb"] = stored / 1024;
}

// The removed member's side of a commit that removes it: the commit opened and checked, and the
// member told it is out; in a group of 2 the commit's path has no one to encrypt to.
void BM_ProcessOwnRemoval(benchmark::State& state) {
  processed_by_copies_of_bob(
      state, [](Group& alice, const Pair& g) { return alice.commit({}, {g.bob.own_leaf()}); },
      [](benchmark::State& st, const Group& bob) {
        if (bob.active()) st.SkipWithError("the removed member is still active");
      });
}

// A commit with no proposals that refreshes the committer's path: no Welcome.
void BM_CommitUpdate(benchmark::State& state) {
  on_copies_of_alice(state, [](Group& alice) { return alice.commit({}, {}); });
}

void BM_ProcessCommitUpdate(benchmark::State& state) {
  processed_by_copies_of_bob(state, [](Group& alice, const Pair&) { return alice.commit({}, {}); });
}

// One member encrypts 1 KiB, another decrypts it; with range 1 both groups are bound to key
// stores, as the engine keeps them, so each side also writes its ratchet state. Each pair is
// followed by the floor under it, timed apart: the one Ed25519 signature and one verification
// every PrivateMessage needs, over content of the size a 1 KiB message signs. The two are timed
// in turns so that the load of the moment weighs on both; the target is the floor plus 15 us.
void BM_EncryptDecrypt1KiB(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const Pair& g = group_of(2);
  Group alice = g.alice, bob = g.bob;
  MemoryKeyStore alice_store, bob_store;
  if (state.range(0) == 1) {
    must(alice.bind(alice_store));
    must(bob.bind(bob_store));
  }
  Bytes message(1024, 0x61);
  SignatureKey key = signer();
  SecretBytes expanded = suite().expand_signature_key(key.private_key);
  Bytes content(1024 + 150, 0x61);
  Clock::duration pairs{}, floors{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    MlsMessage m = must(alice.encrypt(message));
    auto r = bob.process(m);
    const auto t1 = Clock::now();
    if (!r) state.SkipWithError(r.error().text.c_str());
    state.PauseTiming();
    const auto f0 = Clock::now();
    Bytes signature = suite().sign(expanded, content);
    if (!suite().verify(key.public_key, content, signature)) state.SkipWithError("verify failed");
    floors += Clock::now() - f0;
    state.ResumeTiming();
    pairs += t1 - t0;
  }
  const double n = static_cast<double>(state.iterations());
  const double us = std::chrono::duration<double, std::micro>(pairs).count() / n;
  const double floor = std::chrono::duration<double, std::micro>(floors).count() / n;
  state.counters["us"] = us;
  state.counters["floor_us"] = floor;
  state.counters["over_floor_us"] = us - floor;
  state.counters["target_us"] = floor + 15;
  state.counters["met"] = us <= floor + 15;
}

// Each side of the row above alone, unbound: 1 KiB encrypted, and decrypted by the other member
// (the messages made ahead, untimed, in batches).
void BM_Encrypt1KiB(benchmark::State& state) {
  Group alice = group_of(2).alice;
  Bytes message(1024, 0x61);
  for (auto _ : state) benchmark::DoNotOptimize(must(alice.encrypt(message)));
}

void BM_Decrypt1KiB(benchmark::State& state) {
  const Pair& g = group_of(2);
  Group alice = g.alice, bob = g.bob;
  Bytes message(1024, 0x61);
  std::vector<MlsMessage> batch;
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == batch.size()) {
      state.PauseTiming();
      batch.clear();
      for (int i = 0; i < 256; ++i) batch.push_back(must(alice.encrypt(message)));
      next = 0;
      state.ResumeTiming();
    }
    auto r = bob.process(batch[next++]);
    if (!r) state.SkipWithError(r.error().text.c_str());
    benchmark::DoNotOptimize(r);
  }
}

// The floor under the row above: the one Ed25519 signature and one verification every
// PrivateMessage needs, over content of the size a 1 KiB message signs.
void BM_Ed25519SignVerify1KiB(benchmark::State& state) {
  SignatureKey key = signer();
  SecretBytes expanded = suite().expand_signature_key(key.private_key);
  Bytes content(1024 + 150, 0x61);
  for (auto _ : state) {
    Bytes signature = suite().sign(expanded, content);
    if (!suite().verify(key.public_key, content, signature)) state.SkipWithError("verify failed");
  }
}

}  // namespace

BENCHMARK(BM_KeyPackageCreate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GroupCreate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CommitAddOne)->Arg(2)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CommitAddOneWithoutPath)->Arg(2)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CommitAddOneWithoutWelcome)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WelcomeAddOne)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JoinFromWelcome)
    ->Arg(2)
    ->Arg(10)
    ->Arg(32)
    ->Arg(64)
    ->Arg(100)
    ->Arg(128)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessCommitAddOne)->Arg(2)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProcessCommitAddOneWithoutPath)->Arg(2)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProcessCommitAddOneStored)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CommitUpdate)->Arg(2)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProcessCommitUpdate)->Arg(2)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProcessOwnRemoval)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncryptDecrypt1KiB)->ArgName("bound")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Encrypt1KiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Decrypt1KiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ed25519SignVerify1KiB)->Unit(benchmark::kMicrosecond);
