#pragma once
// Task trees that granted, verified automated systems publish into conversations: a snapshot is
// taken only when strictly newer than the stored one, and cleaned task by task so that every
// parent names a kept task, no task is its own ancestor and no chain is deeper than 8 levels.
// Also the small text cleaners the task console and the message paths share.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zolt_client/records/payload/events.hpp"
#include "zolt_client/records/payload/tree_task.hpp"
#include "zolt_client/state/fwd.hpp"
#include "zolt_client/state/received.hpp"

namespace zolt_client::team::tree {

inline constexpr std::size_t max_tasks = 500;
inline constexpr std::size_t max_depth = 8;

// A snapshot received from the sending device; one `task_tree` event when it was stored, none
// when ignored.
std::vector<ClientEvent> apply_task_tree(const Received& in, std::uint64_t ts, std::string_view host,
                                         const std::vector<TreeTask>& tasks);

// The cleaned task list, in the sender's order.
std::vector<TreeTask> build(const std::vector<TreeTask>& tasks);

// One line: tab, line feed and carriage return become spaces, other control characters go.
std::string sanitize_line(std::string_view text);
// `sanitize_line`, trimmed, then the first `n` characters.
std::string clip(std::string_view text, std::size_t n);

// The normal form of a mention target: "*", an account, or an "@" handle; none otherwise.
std::optional<std::string> mention_target(std::string_view target);

}  // namespace zolt_client::team::tree
