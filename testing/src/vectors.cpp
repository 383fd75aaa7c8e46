/*
 * Locates the test data folders, tells whether CI is running, and reads files and hex text. Both
 * folder lookups go through dir_from_env, which reads the environment afresh on each call.
 * read_json parses what read_text returns, and a file that cannot be opened or parsed ends in an
 * exception.
 */
#include "zolt_testing/vectors.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "crypto/bytes.hpp"

namespace zolt_testing {

// The folder named by the environment variable, else the one the build was configured with.
static std::optional<std::filesystem::path> dir_from_env(const char* name, const char* configured) {
  const char* dir = std::getenv(name);
  // A variable that is set but empty counts as unset.
  if (dir == nullptr || *dir == '\0') dir = configured;
  if (*dir == '\0') return std::nullopt;
  std::filesystem::path path(dir);
  // A variable naming something other than a folder gives nullopt; the configured folder is not
  // tried instead.
  if (!std::filesystem::is_directory(path)) return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> vectors_dir() {
  return dir_from_env("ZOLT_VECTORS_DIR", ZOLT_CONFIGURED_VECTORS_DIR);
}
std::optional<std::filesystem::path> reference_dir() {
  return dir_from_env("ZOLT_REFERENCE_DIR", ZOLT_CONFIGURED_REFERENCE_DIR);
}

bool under_ci() {
  const char* ci = std::getenv("CI");
  // Only the exact text "true" counts; CI=1 does not.
  return ci != nullptr && std::string_view(ci) == "true";
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

nlohmann::json read_json(const std::filesystem::path& path) {
  return nlohmann::json::parse(read_text(path));
}

static int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::vector<std::uint8_t> hex(std::string_view text) {
  if (text.size() % 2 != 0) throw std::invalid_argument("odd hex length");
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) throw std::invalid_argument("bad hex digit");
    // For "a7", hi is 10 and lo is 7, so the byte is 10 * 16 + 7 = 167.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  return crypto::to_hex(bytes);
}

}  // namespace zolt_testing
