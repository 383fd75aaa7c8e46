// The proportional set size of this process and all its descendants (the web engine's processes).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace shell_test {

// In KiB, summed from each process's "Pss:" line.
inline long tree_pss_kib() {
  std::vector<std::pair<int, int>> procs;  // pid, parent
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    int pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0) continue;
    std::ifstream stat(e.path() / "stat");
    std::string text;
    std::getline(stat, text);
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid);
    procs.emplace_back(pid, ppid);
  }
  std::vector<int> tree{static_cast<int>(::getpid())};
  for (std::size_t i = 0; i < tree.size(); ++i)
    for (const auto& [pid, ppid] : procs)
      if (ppid == tree[i]) tree.push_back(pid);
  long total = 0;
  for (int pid : tree) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(rollup, line))
      if (line.starts_with("Pss:")) total += std::atol(line.c_str() + 4);
  }
  return total;
}

}  // namespace shell_test
