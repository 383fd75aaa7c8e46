// The push registration status the page reads. Written only; every key every time.
#pragma once

#include <jsonrec/jsonrec.hpp>
#include <optional>
#include <string>
#include <vector>

namespace app::push {

// The default value is the status of a desktop right after start: push wake-ups are not
// supported here, so nothing is registered or detected.
struct PushStatus {
  std::string state = "unsupported";  // or "registered", "failed", "waiting"
  std::optional<std::string> provider;
  std::string mode = "auto";
  bool gms = false;
  std::optional<std::string> gms_detail;
  std::optional<std::string> distributor;
  std::vector<std::string> distributors;
  std::optional<std::string> endpoint_host;
  std::string notifications = "unsupported";  // the page offers to ask only on "ask"
  std::optional<std::string> detail;          // the last registration failure

  friend bool operator==(const PushStatus&, const PushStatus&) = default;

  static auto json_table();
  JSONREC_RECORD(PushStatus)
};

}  // namespace app::push
