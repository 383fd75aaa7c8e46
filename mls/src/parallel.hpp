#pragma once
// Independent checks (mostly signatures) run on a few threads.

#include <cstddef>
#include <functional>

namespace mls {

// Below this many checks (a tree's leaves, blank ones counted) threads are not started: a join
// checks one signature a leaf (50-100 us), mls_bench's join of a tree 64 wide (33 members) is
// about twice as fast on four threads, and one 16 wide (10 members) would gain little beside the
// threads' start, which on a busy machine comes late.
inline constexpr std::size_t kParallelFrom = 64;

// The index of the first of `count` checks that fails, in index order, or `count` when all hold:
// the answer a loop in order gives, whichever thread finds a failure first. Many checks run on a
// few threads; the caller's runs `meanwhile` first (work of its own that touches nothing the
// checks read) and then takes checks too, so a helper that has not started by then costs nothing:
// the caller waits only for the checks a helper is running. A check must touch nothing the others
// write.
std::size_t first_failing(std::size_t count, const std::function<bool(std::size_t)>& holds,
                          const std::function<void()>& meanwhile = {});

// Runs `other` on a thread of its own while the caller runs `mine`, when `apart`; else one after
// the other. When the thread has not started `other` by the time `mine` is done, the caller runs
// it. Either must touch nothing the other writes.
void run_beside(bool apart, const std::function<void()>& other, const std::function<void()>& mine);

}  // namespace mls
