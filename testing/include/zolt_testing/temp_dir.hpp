#pragma once
// A fresh folder of its own for a test (made with mkdtemp in the system's temporary folder, so two
// tests or two processes never share one), removed with everything in it when the object goes.

#include <filesystem>
#include <string>
#include <string_view>

namespace zolt_testing {

class TempDir {
 public:
  // `prefix` starts the folder's name, to tell what left it behind.
  explicit TempDir(std::string_view prefix = "zolt-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace zolt_testing
