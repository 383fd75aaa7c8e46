#pragma once
// A change of this device's that takes several sends (a conversation or channel started, people
// added, people invited into a workspace, a workspace or one of its channels made) kept as one
// operation: its intent, with an id chosen before the first send, is stored with the state before
// anything leaves (the fields its peers must see are stored with what it makes), each step is
// noted once its answer is known, and the round carries on what is left, after a lost answer, a
// busy server or a restart, until the last step is done. A finished one is kept a while longer, so
// the same change asked again answers it instead of making a second. Stored with the engine's
// records, so the next save writes it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jsonrec/jsonrec.hpp"
#include "zolt_client/state/fwd.hpp"

namespace zolt_client::inline send {

struct KeptOp {
  std::string id;
  // "start", "add", "invite", "workspace", "channel"; "remove" and "leave" are kept only as done,
  // for the same change asked again
  std::string kind;
  std::string asked;                // its arguments in normal form: what the same change asked again repeats
  std::string target;               // the conversation or workspace it makes or changes
  std::vector<std::string> people;  // whom it brings in
  std::string role;                 // of an invitation: the role given
  std::vector<std::string> steps;   // the steps done, by name
  std::uint64_t at = 0;             // when it was asked (ms)
  std::uint64_t done = 0;           // when its last step was done (ms); 0 while one waits
  // The command told the person it is done, and none of its sends had failed: the same change
  // asked again after that is a new one.
  bool answered = false;

  bool did(std::string_view step) const;

  static constexpr auto json_table() {
    using jsonrec::field;
    return jsonrec::record<KeptOp>(
        "KeptOp", field("id", &KeptOp::id), field("kind", &KeptOp::kind), field("asked", &KeptOp::asked),
        field("target", &KeptOp::target), field("people", &KeptOp::people).or_default(),
        field("role", &KeptOp::role).or_default().skip_if_default(),
        field("steps", &KeptOp::steps).or_default(), field("at", &KeptOp::at).or_default(),
        field("done", &KeptOp::done).or_default(),
        field("answered", &KeptOp::answered).or_default().skip_if_default());
  }
  bool operator==(const KeptOp&) const = default;
};

// How long a finished operation is the answer to the same change asked again.
inline constexpr std::uint64_t kKeptOpDoneMs = 10 * 60 * 1000;
// How many are kept at most; the oldest finished go first.
inline constexpr std::size_t kMaxKeptOps = 200;

// A fresh operation of `kind`: its id chosen now, asked now.
KeptOp new_op(std::string kind, std::string asked, std::string target);

// The operation of `kind` asked with these arguments, under way or finished a short while ago
// without the person having been told so by its command.
std::optional<KeptOp> find_op(const State& state, std::string_view kind, std::string_view asked);
std::optional<KeptOp> op_by_id(const State& state, std::string_view id);
// The operation of `kind` under way on `target`, if any.
std::optional<KeptOp> op_under_way(const State& state, std::string_view kind, std::string_view target);
// The newest operation of `kind` on `target`, under way or finished.
std::optional<KeptOp> latest_op(const State& state, std::string_view kind, std::string_view target);
// Every operation under way, of `kind` (all kinds when empty), oldest first.
std::vector<KeptOp> ops_under_way(const State& state, std::string_view kind = {});
bool any_op_under_way(const State& state);

// Stored in place of the one with its id; the caller saves.
void keep_op(State& state, const KeptOp& op);
// A change made in one step, kept only as done for the same change asked again (a removal, a
// leave); the caller saves.
KeptOp keep_done_op(State& state, std::string kind, std::string asked, std::string target,
                    std::vector<std::string> people = {});
// Its step is done; the caller saves.
void note_step(State& state, std::string_view id, std::string_view step);
// Every step is done: kept a while longer for the same change asked again; the caller saves.
void finish_op(State& state, std::string_view id);
// Gone: refused for good before anything of it was made, or what it made is gone; the caller saves.
void drop_op(State& state, std::string_view id);
// Its command answers it as done: when no send of this thread failed since `failed_before`
// (`sends_failed_here`), the person has their answer, and the same change asked again is a new
// one. The caller saves.
void answer_op(State& state, std::string_view id, std::uint64_t failed_before);

// How many sends (a post, a commit, a Welcome) of this thread have failed so far: a command reads
// it before it starts, to tell whether all of its own went through.
std::uint64_t sends_failed_here();
void note_send_failed();

// One normal form of a list of accounts for `asked`: sorted, once each, comma-separated.
std::string accounts_key(std::vector<std::string> accounts);

}  // namespace zolt_client::inline send
