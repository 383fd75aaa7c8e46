/*
 * Keeps a stored list of operations, so that a request asked again can be matched to the earlier
 * one and carried on from the steps already noted. An entry is built first, then kept, then
 * gathers steps by id until it is finished and at last answered; a finish time of 0 means it is
 * still under way. Nothing is cached between calls: a lookup loads the list afresh, and a change
 * writes the whole list back. List order is the order of keeping, newest last, and lookups for the
 * newest rely on it.
 */
#include "zolt_client/send/kept_ops.hpp"

#include <algorithm>

#include "zolt_client/base/client_record.hpp"
#include "zolt_client/send/outgoing.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/state.hpp"

namespace zolt_client::inline send {
namespace {

constexpr ClientRecord<std::vector<KeptOp>> kKeptOps("kept.ops", kSendTarget, "changes under way");

std::vector<KeptOp> load(const State& state) {
  return kKeptOps.read_or_empty(state.mls.get());
}

// Those finished long enough ago go; past the bound, the oldest finished first.
void store(State& state, std::vector<KeptOp> ops) {
  if (!state.mls) return;
  const std::uint64_t now = now_ms();
  std::erase_if(ops, [&](const KeptOp& o) { return o.done != 0 && o.done + kKeptOpDoneMs < now; });
  // Oldest here means nearest the front of the list, not the smallest finish time. With nothing
  // finished left to drop, the front entry goes even though it is under way.
  while (ops.size() > kMaxKeptOps) {
    auto oldest = std::find_if(ops.begin(), ops.end(), [](const KeptOp& o) { return o.done != 0; });
    ops.erase(oldest == ops.end() ? ops.begin() : oldest);
  }
  kKeptOps.write(state.mls.get(), ops);
}

// The exact opposite of the expiry test in store: expired entries stay in the record until the
// next write, so a reader has to pass over them itself.
bool recent(const KeptOp& op, std::uint64_t now) {
  return op.done == 0 || op.done + kKeptOpDoneMs >= now;
}

// Runs f on the entry with this id and writes the list back only if f returns true. An unknown id
// does nothing, so noting a step on a dropped operation is harmless.
template <class F>
void change(State& state, std::string_view id, F f) {
  auto ops = load(state);
  auto it = std::find_if(ops.begin(), ops.end(), [&](const KeptOp& o) { return o.id == id; });
  if (it == ops.end()) return;
  if (f(ops, it)) store(state, std::move(ops));
}

}  // namespace

bool KeptOp::did(std::string_view step) const {
  return std::find(steps.begin(), steps.end(), step) != steps.end();
}

KeptOp new_op(std::string kind, std::string asked, std::string target) {
  KeptOp op;
  op.id = random_hex(16);
  op.kind = std::move(kind);
  op.asked = std::move(asked);
  op.target = std::move(target);
  op.at = now_ms();
  return op;
}

std::optional<KeptOp> find_op(const State& state, std::string_view kind, std::string_view asked) {
  const std::uint64_t now = now_ms();
  std::optional<KeptOp> found;
  // The newest of them: an older one finished or given up on stands for nothing asked now.
  for (auto& o : load(state))
    if (o.kind == kind && o.asked == asked && recent(o, now) && !o.answered) found = std::move(o);
  return found;
}

std::optional<KeptOp> op_by_id(const State& state, std::string_view id) {
  for (auto& o : load(state))
    if (o.id == id) return std::move(o);
  return std::nullopt;
}

std::optional<KeptOp> op_under_way(const State& state, std::string_view kind, std::string_view target) {
  for (auto& o : load(state))
    if (o.kind == kind && o.target == target && o.done == 0) return std::move(o);
  return std::nullopt;
}

// Finished entries count too, whatever their age, unlike in find_op.
std::optional<KeptOp> latest_op(const State& state, std::string_view kind, std::string_view target) {
  std::optional<KeptOp> found;
  for (auto& o : load(state))
    if (o.kind == kind && o.target == target) found = std::move(o);
  return found;
}

std::vector<KeptOp> ops_under_way(const State& state, std::string_view kind) {
  auto ops = load(state);
  std::erase_if(ops, [&](const KeptOp& o) { return o.done != 0 || (!kind.empty() && o.kind != kind); });
  return ops;
}

bool any_op_under_way(const State& state) {
  const auto ops = load(state);
  return std::any_of(ops.begin(), ops.end(), [](const KeptOp& o) { return o.done == 0; });
}

// An entry with the same id is replaced and moves to the end, which makes it the newest.
void keep_op(State& state, const KeptOp& op) {
  auto ops = load(state);
  std::erase_if(ops, [&](const KeptOp& o) { return o.id == op.id; });
  ops.push_back(op);
  store(state, std::move(ops));
}

KeptOp keep_done_op(State& state, std::string kind, std::string asked, std::string target,
                    std::vector<std::string> people) {
  KeptOp op = new_op(std::move(kind), std::move(asked), std::move(target));
  op.people = std::move(people);
  // At least 1, because a clock reading of 0 would mark the operation as still under way.
  op.done = std::max<std::uint64_t>(op.at, 1);
  keep_op(state, op);
  return op;
}

void note_step(State& state, std::string_view id, std::string_view step) {
  change(state, id, [&](std::vector<KeptOp>&, std::vector<KeptOp>::iterator it) {
    if (it->did(step)) return false;
    it->steps.emplace_back(step);
    return true;
  });
}

void finish_op(State& state, std::string_view id) {
  change(state, id, [&](std::vector<KeptOp>&, std::vector<KeptOp>::iterator it) {
    if (it->done != 0) return false;
    it->done = std::max<std::uint64_t>(now_ms(), 1);
    return true;
  });
}

void drop_op(State& state, std::string_view id) {
  change(state, id, [&](std::vector<KeptOp>& ops, std::vector<KeptOp>::iterator it) {
    ops.erase(it);
    return true;
  });
}

// The caller reads sends_failed_here before the work and passes it in: 3 then and 4 now means a
// send failed meanwhile, so the operation stays unanswered and find_op can still return it while
// it is recent.
void answer_op(State& state, std::string_view id, std::uint64_t failed_before) {
  if (sends_failed_here() != failed_before) return;
  change(state, id, [&](std::vector<KeptOp>&, std::vector<KeptOp>::iterator it) {
    if (it->done == 0 || it->answered) return false;
    it->answered = true;
    return true;
  });
}

namespace {
// Counted per thread, so both readings must be taken on the thread that does the sending.
thread_local std::uint64_t tl_sends_failed = 0;
}  // namespace

std::uint64_t sends_failed_here() {
  return tl_sends_failed;
}

void note_send_failed() {
  ++tl_sends_failed;
}

// Order and repeats don't matter: {b@x, a@x, b@x} and {a@x, b@x} both give "a@x,b@x".
std::string accounts_key(std::vector<std::string> accounts) {
  std::sort(accounts.begin(), accounts.end());
  accounts.erase(std::unique(accounts.begin(), accounts.end()), accounts.end());
  std::string out;
  for (const auto& a : accounts) out += (out.empty() ? "" : ",") + a;
  return out;
}

}  // namespace zolt_client::inline send
