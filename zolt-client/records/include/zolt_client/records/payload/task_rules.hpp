// The workspace rules a task request and its answers must meet when they are sent or received.
// The records read without them; these decide what may be asked and answered.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "zolt_client/records/message/task.hpp"

namespace zolt_client::inline records::task_rules {

inline constexpr std::size_t max_task_chars = 64;
inline constexpr std::size_t max_title_chars = 120;
inline constexpr std::size_t max_options = 8;
inline constexpr std::size_t max_key_chars = 32;
inline constexpr std::size_t max_label_chars = 40;
inline constexpr std::size_t max_note_chars = 1000;

// Succeeds, or gives the text of the first rule the request breaks.
[[nodiscard]] std::expected<void, std::string> validate(const TaskRequest& request);
// None when `validate` fails; else the request with every style other than "default",
// "primary" and "danger" replaced by "default".
std::optional<TaskRequest> sanitize(const TaskRequest& request);
// Whether `key` with `note` answers `request`.
bool is_answer(const TaskRequest& request, std::string_view key, const std::optional<std::string>& note);

}  // namespace zolt_client::inline records::task_rules
