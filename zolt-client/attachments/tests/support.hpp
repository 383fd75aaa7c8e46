#pragma once
// Scratch folders, file helpers and fixed-content sources for the attachment tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "crypto/bytes.hpp"
#include "zolt_client/attachments/format.hpp"
#include "zolt_proto/encoding.hpp"
#include "zolt_testing/temp_dir.hpp"

namespace files_test {

namespace fs = std::filesystem;

using TempDir = zolt_testing::TempDir;

// Deterministic pseudo-random bytes.
inline crypto::Bytes pattern(std::size_t n, std::uint32_t seed = 1) {
  crypto::Bytes out(n);
  std::mt19937 gen(seed);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

inline void write_file(const fs::path& p, crypto::ByteView bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline crypto::Bytes read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return crypto::Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline std::unique_ptr<zolt_client::attachments::ByteSource> source_of(crypto::ByteView bytes) {
  return std::make_unique<zolt_client::attachments::MemorySource>(crypto::to_secret(bytes));
}

// A fixed key and prefix for sealing that tests can repeat.
inline zolt_client::attachments::SealKeys fixed_keys(std::uint8_t seed = 7) {
  zolt_client::attachments::SealKeys k;
  k.key.resize(32);
  for (std::size_t i = 0; i < 32; ++i) k.key[i] = static_cast<std::uint8_t>(seed + i);
  for (std::size_t i = 0; i < k.prefix.size(); ++i) k.prefix[i] = static_cast<std::uint8_t>(0xA0 + i);
  return k;
}

// Seals `plain` at `path` and gives the attachment record a receiver would hold.
zolt_client::Attachment seal_bytes(crypto::ByteView plain, const fs::path& path,
                                   zolt_client::attachments::SealKeys keys = fixed_keys());

// The whole output of a shell command, and whether it exited 0.
struct CommandResult {
  int status = -1;
  std::string out;
};
CommandResult run_command(const std::string& command);

}  // namespace files_test
