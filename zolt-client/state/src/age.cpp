#include "zolt_client/state/age.hpp"

#include <atomic>
#include <mutex>
#include <string>
#include <utility>

#include "save_marks.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_client/net/calls.hpp"
#include "zolt_client/state/client.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state/state.hpp"

namespace zolt_client::inline state {

// The proof of one data folder's saves, shared by its state's copies and its client's sends.
struct AgeKeeper {
  explicit AgeKeeper(std::shared_ptr<AgeProof> p) : proof(std::move(p)) {}

  // Read once, before anything is written to it.
  std::expected<void, Error> check_locked(std::uint64_t opened) {
    if (read) return {};
    auto got = proof->read();
    if (!got) return std::unexpected(std::move(got.error()));
    kept = got->value_or(0);
    if (kept > opened) {
      older_than = kept;
      older = true;
      log::warn(kAgeTarget, "the state holds save " + std::to_string(opened) +
                                ", but this device went on to " + std::to_string(kept) +
                                ": it was put back from an earlier copy");
    }
    read = true;
    return {};
  }

  std::expected<void, Error> check(std::uint64_t opened) {
    std::lock_guard l(m);
    return check_locked(opened);
  }

  // Whoever waited here while another wrote finds the proof past its save and writes nothing. A
  // wait for another's write counts in the request's limit.
  std::expected<void, Error> cover(const StateFile& file, std::chrono::milliseconds limit) {
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock l(m, std::defer_lock);
    if (limit.count() <= 0)
      l.lock();
    else if (!l.try_lock_for(limit))
      return std::unexpected(Error::network(std::string(net::kNoTimeLeft)));
    const SaveMarks marks = save_marks(file);
    if (auto r = check_locked(marks.opened); !r) return r;
    if (marks.durable <= kept) return {};
    if (limit.count() > 0) {
      limit -=
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      if (limit.count() <= 0) return std::unexpected(Error::network(std::string(net::kNoTimeLeft)));
    }
    if (auto r = proof->write(marks.durable, limit); !r) return r;
    kept = marks.durable;
    return {};
  }

  static constexpr log::Target kAgeTarget{"state"};
  const std::shared_ptr<AgeProof> proof;
  // One read or write of the proof at a time; the state's lock never waits for it (a write may wait
  // on the network): what it reads of the proof is atomic.
  std::timed_mutex m;
  std::atomic<bool> read{false};
  std::uint64_t kept = 0;  // what the proof holds, as read or written
  std::atomic<std::uint64_t> older_than{0};
  std::atomic<bool> older{false};
  std::atomic<bool> marked{false};  // the groups marked and the saves counted on
  std::atomic<bool> told{false};
};

namespace {

class ServerAge final : public AgeProof {
 public:
  explicit ServerAge(std::weak_ptr<const net::Client> client) : client_(std::move(client)) {}
  bool remote() const override { return true; }

  std::expected<std::optional<std::uint64_t>, Error> read() override {
    auto client = client_.lock();
    if (!client) return std::unexpected(Error::network("the session ended"));
    auto kept = net::device_saves(*client);
    if (!kept) return std::unexpected(std::move(kept.error()));
    if (*kept == 0) return std::optional<std::uint64_t>();
    return std::optional<std::uint64_t>(*kept);
  }

  std::expected<void, Error> write(std::uint64_t n, std::chrono::milliseconds limit) override {
    auto client = client_.lock();
    if (!client) return std::unexpected(Error::network("the session ended"));
    auto kept = net::keep_device_saves(*client, n, limit);
    if (!kept) return std::unexpected(std::move(kept.error()));
    return {};
  }

 private:
  std::weak_ptr<const net::Client> client_;
};

}  // namespace

std::shared_ptr<AgeProof> server_age_proof(std::weak_ptr<const net::Client> client) {
  return std::make_shared<ServerAge>(std::move(client));
}

std::expected<void, Error> keep_age(const ClientHandle& handle, std::shared_ptr<AgeProof> proof) {
  if (!proof || !handle.state) return {};
  std::lock_guard lock(handle.state->lock);
  State& state = handle.state->state;
  if (!state.file) return {};
  const bool remote = proof->remote();
  set_age_keeper(*state.file, std::make_shared<AgeKeeper>(std::move(proof)));
  if (remote) return {};
  auto settled = settle_age(state);
  if (!settled) return std::unexpected(std::move(settled.error()));
  // The marks on disk before the session sends anything.
  if (*settled) return state.save();
  return {};
}

bool found_older(const StateFile& file) {
  const SaveMarks marks = save_marks(file);
  return marks.age && marks.age->older;
}

bool take_older_notice(const StateFile& file) {
  const SaveMarks marks = save_marks(file);
  return marks.age && marks.age->older && !marks.age->told.exchange(true);
}

std::expected<bool, Error> settle_age(State& state, bool* released) {
  if (released) *released = false;
  if (!state.file) return false;
  const SaveMarks marks = save_marks(*state.file);
  AgeKeeper* keeper = marks.age.get();
  if (!keeper) return false;
  if (!keeper->read) {
    bool let_go = false;
    auto checked = keeper->proof->remote()
                       ? network_wait(state, let_go, [&] { return keeper->check(marks.opened); })
                       : keeper->check(marks.opened);
    if (released) *released = let_go;
    if (!checked) return std::unexpected(std::move(checked.error()));
  }
  if (!keeper->older || keeper->marked) return false;
  const std::uint64_t from = keeper->older_than;
  // Every group this device holds may have sent since with the keys the state holds again. A
  // group joined or made from now on starts fresh and is not marked.
  for (const auto& [id, conv] : state.conversations)
    if (!kOldSendingRecord.stored(state.mls.get(), id))
      kOldSendingRecord.write(state.mls.get(), OldSending{}, id);
  // Saved under a number above the proof's: a start after this save finds the state as new as
  // its proof, and the marks in it.
  count_saves_from(*state.file, from);
  keeper->marked = true;
  if (SharedState* shared = state.behind.shared()) shared->older_copy = true;
  return true;
}

std::expected<void, Error> prove_age(const StateFile& file, std::chrono::milliseconds limit) {
  const SaveMarks marks = save_marks(file);
  if (!marks.age) return {};
  return marks.age->cover(file, limit);
}

bool must_rejoin(const State& state, std::string_view conversation_id) {
  if (!kOldSendingRecord.stored(state.mls.get(), conversation_id)) return false;
  auto old = kOldSendingRecord.read(state.mls.get(), conversation_id);
  return old && old->rejoin;
}

std::string OldSendingCodec::encode(const OldSending& s) {
  return s.rejoin ? "rejoin" : "old";
}

std::expected<OldSending, std::string> OldSendingCodec::decode(crypto::ByteView bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (text == "old") return OldSending{};
  if (text == "rejoin") return OldSending{true};
  return std::unexpected(std::string("not a sending state's mark"));
}

}  // namespace zolt_client::inline state
