// Helpers shared by the application's tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <jsonrec/jsonrec.hpp>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "app/lib/config.hpp"
#include "zolt_testing/temp_dir.hpp"

namespace app_test {

// The compact JSON text of a record.
template <class T>
std::string json(const T& v) {
  std::string out;
  v.serialize(out);
  return out;
}

// Written, read back and written again gives the same text.
template <class T>
void expect_stable(const T& v) {
  auto first = json(v);
  auto back = T::from_str(first);
  ASSERT_TRUE(back) << first << ": " << back.error().text();
  EXPECT_EQ(json(*back), first);
}

// The reader's error message for `text` (without its place), or "ok".
template <class T>
std::string read_error(std::string_view text) {
  auto r = T::from_str(text);
  return r ? std::string("ok") : r.error().message;
}

using TempDir = zolt_testing::TempDir;

inline void write_text(const std::filesystem::path& p, std::string_view text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// An environment holding exactly the given variables.
inline app::Env env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace app_test
