#pragma once
// Test-only helpers: where the published vectors live, and small readers for them.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zolt_testing {

// The vectors folder given by ZOLT_VECTORS_DIR (else the configured one), or nullopt when it is
// missing.
std::optional<std::filesystem::path> vectors_dir();

// The standards-text folder given by ZOLT_REFERENCE_DIR (else the configured one), or nullopt
// when it is missing.
std::optional<std::filesystem::path> reference_dir();

// True when running under CI, where a missing vectors folder is a failure rather than a skip.
bool under_ci();

std::string read_text(const std::filesystem::path& path);
nlohmann::json read_json(const std::filesystem::path& path);

// Lower-case or upper-case hex to bytes; aborts the test binary on malformed input (fixtures are ours).
std::vector<std::uint8_t> hex(std::string_view text);
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace zolt_testing

// Sets `var` to the path of `sub` inside the vectors folder, or skips the test (fails it under CI).
#define ZOLT_VECTORS(var, sub)                                                \
  std::filesystem::path var;                                                  \
  do {                                                                        \
    auto zolt_dir_ = ::zolt_testing::vectors_dir();                           \
    if (!zolt_dir_ || !std::filesystem::exists(*zolt_dir_ / (sub))) {         \
      if (::zolt_testing::under_ci()) FAIL() << "vectors missing: " << (sub); \
      GTEST_SKIP() << "vectors missing: " << (sub);                           \
    }                                                                         \
    var = *zolt_dir_ / (sub);                                                 \
  } while (0)

// The same for a file or folder inside the standards-text folder.
#define ZOLT_REFERENCE(var, sub)                                                     \
  std::filesystem::path var;                                                         \
  do {                                                                               \
    auto zolt_dir_ = ::zolt_testing::reference_dir();                                \
    if (!zolt_dir_ || !std::filesystem::exists(*zolt_dir_ / (sub))) {                \
      if (::zolt_testing::under_ci()) FAIL() << "reference text missing: " << (sub); \
      GTEST_SKIP() << "reference text missing: " << (sub);                           \
    }                                                                                \
    var = *zolt_dir_ / (sub);                                                        \
  } while (0)
