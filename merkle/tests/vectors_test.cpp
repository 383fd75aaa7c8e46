// The published transparency-dev test vectors: every happy path verifies and every mutated
// case fails.
#include "zolt_testing/vectors.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "merkle/merkle.hpp"
#include "zolt_proto/encoding.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

crypto::Bytes b64(const json& value) {
  auto bytes = zolt_proto::b64_decode(value.get<std::string>());
  if (!bytes) ADD_FAILURE() << "bad base64 in vector: " << value;
  return bytes.value_or(crypto::Bytes{});
}

// A list entry that is not a 32-byte hash makes the proof unusable: nullopt.
std::optional<std::vector<merkle::Hash>> proof_of(const json& value) {
  std::vector<merkle::Hash> out;
  if (value.is_null()) return out;  // null is the empty proof
  for (const auto& item : value) {
    auto hash = merkle::to_hash(b64(item));
    if (!hash) return std::nullopt;
    out.push_back(*hash);
  }
  return out;
}

std::vector<fs::path> files_under(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file() && entry.path().extension() == ".json") out.push_back(entry.path());
  std::sort(out.begin(), out.end());
  return out;
}

bool inclusion_verifies(const json& v) {
  auto proof = proof_of(v["proof"]);
  auto leaf = merkle::to_hash(b64(v["leafHash"]));
  if (!proof || !leaf) return false;
  const auto root = b64(v["root"]);
  return merkle::verify_inclusion(v["leafIdx"].get<std::uint64_t>(), v["treeSize"].get<std::uint64_t>(),
                                  *leaf, *proof, root)
      .has_value();
}

bool consistency_verifies(const json& v) {
  auto proof = proof_of(v["proof"]);
  if (!proof) return false;
  const auto root1 = b64(v["root1"]);
  const auto root2 = b64(v["root2"]);
  return merkle::verify_consistency(v["size1"].get<std::uint64_t>(), v["size2"].get<std::uint64_t>(), *proof,
                                    root1, root2)
      .has_value();
}

// Every file of the folder verifies exactly when it does not want an error.
void check_folder(const fs::path& dir, bool (*verifies)(const json&)) {
  const auto files = files_under(dir);
  ASSERT_GT(files.size(), 50u);
  for (const auto& file : files) {
    const auto v = zolt_testing::read_json(file);
    EXPECT_EQ(verifies(v), !v["wantErr"].get<bool>()) << file << ": " << v["desc"];
  }
}

TEST(MerkleVectors, Inclusion) {
  ZOLT_VECTORS(dir, "transparency-merkle/inclusion");
  check_folder(dir, inclusion_verifies);
}

TEST(MerkleVectors, Consistency) {
  ZOLT_VECTORS(dir, "transparency-merkle/consistency");
  check_folder(dir, consistency_verifies);
}

}  // namespace
