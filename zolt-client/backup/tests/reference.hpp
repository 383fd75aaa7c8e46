/*
 * Runs a Python script through the shell, feeding it input from a temporary file and collecting
 * its standard output.
 */
#pragma once
// Runs the independent reference implementations (reference.py) with Debian's interpreter.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace backup_test {

struct Run {
  // The wait status from pclose, so exit code 1 reads as 256 on Linux; stays -1 when popen fails.
  int status = -1;
  std::string out;
};

inline Run reference(const std::string& args, const std::string& input = "") {
  const auto in =
      std::filesystem::temp_directory_path() / ("zolt-backup-ref-" + std::to_string(::getpid()) + ".in");
  {
    // Closed at the end of this scope, so the input is flushed before the shell opens it.
    std::ofstream f(in, std::ios::binary);
    f << input;
  }
  const std::string command =
      std::string("/usr/bin/python3 ") + ZOLT_BACKUP_TEST_DIR + "/reference.py " + args + " < " + in.string();
  Run r;
  FILE* p = ::popen(command.c_str(), "r");
  if (p) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    r.status = ::pclose(p);
  }
  std::filesystem::remove(in);
  return r;
}

}  // namespace backup_test
