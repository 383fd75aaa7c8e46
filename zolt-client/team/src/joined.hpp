#pragma once
// Names listed in one system line.

#include <string>
#include <vector>

namespace zolt_client::team {

// The items separated by ", ".
inline std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

}  // namespace zolt_client::team
