// The task request an automated system puts into a message, and the answer given to it.
#pragma once

#include <cstdint>
#include <jsonrec/jsonrec.hpp>
#include <optional>
#include <string>
#include <vector>

namespace zolt_client::inline records {

struct TaskOption {
  std::string key;
  std::string label;
  std::string style;

  friend bool operator==(const TaskOption&, const TaskOption&) = default;

  static constexpr auto json_table();
  JSONREC_RECORD(TaskOption)
};

struct TaskRequest {
  std::string task;
  std::string title;
  std::vector<TaskOption> options;
  std::optional<std::uint64_t> expires;  // unix milliseconds
  bool free_text = false;

  friend bool operator==(const TaskRequest&, const TaskRequest&) = default;

  static constexpr auto json_table();
  JSONREC_RECORD(TaskRequest)
};

struct TaskAnswer {
  std::string by;   // device identity of the answering device
  std::string key;  // the chosen option, "text" for a typed answer
  std::optional<std::string> note;
  std::uint64_t ts = 0;

  friend bool operator==(const TaskAnswer&, const TaskAnswer&) = default;

  static constexpr auto json_table();
  JSONREC_RECORD(TaskAnswer)
};

}  // namespace zolt_client::inline records
