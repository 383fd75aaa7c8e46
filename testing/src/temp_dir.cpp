/*
 * Makes a uniquely named temporary folder and deletes it recursively on destruction.
 */
#include "zolt_testing/temp_dir.hpp"

#include <stdlib.h>

#include <stdexcept>
#include <system_error>

namespace zolt_testing {

TempDir::TempDir(std::string_view prefix) {
  std::string name = (std::filesystem::temp_directory_path() / std::string(prefix)).string() + "-XXXXXX";
  // mkdtemp fills the six X characters in place, so name then holds the real path.
  if (::mkdtemp(name.data()) == nullptr)
    throw std::system_error(errno, std::generic_category(), "no temporary folder at " + name);
  path_ = name;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace zolt_testing
