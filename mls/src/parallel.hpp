#pragma once
// Independent checks (mostly signatures) run on a few threads.

#include <cstddef>
#include <functional>

namespace mls {

// Below this many checks a thread costs more than it saves (a signature check is about 50 us).
inline constexpr std::size_t kParallelFrom = 8;

// The index of the first of `count` checks that fails, in index order, or `count` when all hold:
// the answer a loop in order gives, whichever thread finds a failure first. Many checks run on a
// few threads; the caller's runs `meanwhile` first (work of its own that touches nothing the
// checks read) and then joins them. A check must touch nothing the others write.
std::size_t first_failing(std::size_t count, const std::function<bool(std::size_t)>& holds,
                          const std::function<void()>& meanwhile = {});

// Runs `other` on a thread of its own while the caller runs `mine`, when `apart`; else one after
// the other. Either must touch nothing the other writes.
void run_beside(bool apart, const std::function<void()>& other, const std::function<void()>& mine);

}  // namespace mls
