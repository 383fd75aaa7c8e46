// The memory of a process and all its descendants (the web engine's processes).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell_test {

// The process `root` (this one unless named) and its descendants, by pid.
inline std::vector<int> process_tree(int root = 0) {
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
  std::vector<int> tree{root ? root : static_cast<int>(::getpid())};
  for (std::size_t i = 0; i < tree.size(); ++i)
    for (const auto& [pid, ppid] : procs)
      if (ppid == tree[i]) tree.push_back(pid);
  return tree;
}

// The sum of one line's figure over the tree of `root` (this process unless named), in KiB: `key`
// of `file` in /proc/{pid}.
inline long tree_sum_kib(const char* file, std::string_view key, int root = 0) {
  long total = 0;
  for (int pid : process_tree(root)) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::string line;
    while (std::getline(in, line))
      if (line.starts_with(key)) total += std::atol(line.c_str() + key.size());
  }
  return total;
}

// In KiB, summed from each process's "Pss:" line (its share of the pages shared with others).
inline long tree_pss_kib(int root = 0) {
  return tree_sum_kib("smaps_rollup", "Pss:", root);
}

// In KiB, the tree's own pages: each process's private pages (in no other process), summed.
inline long tree_own_kib(int root = 0) {
  return tree_sum_kib("smaps_rollup", "Private_Clean:", root) +
         tree_sum_kib("smaps_rollup", "Private_Dirty:", root);
}

// In KiB, each process's resident memory (VmRSS) summed: pages two processes share count twice.
inline long tree_rss_kib() {
  return tree_sum_kib("status", "VmRSS:");
}

}  // namespace shell_test
