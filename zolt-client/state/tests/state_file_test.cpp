/*
 * Seals, opens and removes the state file in a real temporary folder, then splits a decrypted
 * plaintext and picks the data folder from the environment. The fixture's tests go through the
 * library with one folder and key, while bytes() and put() reach the file directly to compare or
 * damage it. Opening has three outcomes that are kept apart: an error, success with an empty
 * optional when no file exists, and success with the plaintext. After a failed seal, the earlier
 * contents must still open.
 */
#include "zolt_client/state/state_file.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "crypto/crypto.hpp"
#include "zolt_proto/labels.hpp"
#include "zolt_testing/temp_dir.hpp"

namespace zolt_client {
namespace {

namespace fs = std::filesystem;

class StateFileTest : public ::testing::Test {
 protected:
  void SetUp() override { key_ = crypto::random_bytes(32); }
  // Gives write permission back even when a fatal assertion ended the test early; without it the
  // temporary folder could not be emptied.
  void TearDown() override { ::chmod(dir_.c_str(), 0700); }
  StateFile file() const { return StateFile::create(dir_, key_); }
  crypto::Bytes bytes() const {
    std::ifstream in(dir_ / "state.zolt", std::ios::binary);
    return crypto::Bytes(std::istreambuf_iterator<char>(in), {});
  }
  void put(const crypto::Bytes& b) const {
    std::ofstream out(dir_ / "state.zolt", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  // A missing file also gives "opened", since only the error side is examined.
  static std::string error_of(const std::expected<std::optional<crypto::SecretBytes>, Error>& r) {
    return r ? std::string("opened") : r.error().to_string();
  }
  zolt_testing::TempDir temp_{"zolt-state"};
  // Initialised from temp_, which must therefore stay declared before it.
  fs::path dir_ = temp_.path();
  crypto::Bytes key_;
};

TEST(StateLabels, AssociatedDataLabelIsNineteenBytes) {
  EXPECT_EQ(zolt_proto::labels::kStateFile.size(), 19u);
}

TEST_F(StateFileTest, SealOpenRoundTripWithFreshNonces) {
  const crypto::Bytes plain = crypto::to_bytes("hello state");
  EXPECT_FALSE(file().exists());
  EXPECT_FALSE(state_file_exists(dir_));
  auto none = open_state_file(file());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(seal_state_file(file(), plain));
  const crypto::Bytes first = bytes();
  ASSERT_TRUE(seal_state_file(file(), plain));
  const crypto::Bytes second = bytes();
  // Same key and same plaintext, yet different bytes: each seal draws a new nonce.
  EXPECT_NE(first, second);
  // An 8-byte magic, a 24-byte nonce, ciphertext as long as the plaintext and a 16-byte tag: the
  // 11 bytes of "hello state" give 59.
  ASSERT_EQ(first.size(), 8 + 24 + plain.size() + 16);
  EXPECT_EQ(std::string(first.begin(), first.begin() + 8), "ZOLTST01");
  EXPECT_TRUE(state_file_exists(dir_));
  EXPECT_FALSE(fs::exists(dir_ / "state.tmp"));

  auto opened = open_state_file(file());
  ASSERT_TRUE(opened.has_value() && opened->has_value());
  EXPECT_EQ(crypto::Bytes((*opened)->begin(), (*opened)->end()), plain);
}

TEST_F(StateFileTest, ForeignTruncatedOrTamperedFilesKeepTheirTexts) {
  // An empty plaintext gives the smallest valid file, 8 + 24 + 0 + 16 = 48 bytes.
  ASSERT_TRUE(seal_state_file(file(), crypto::Bytes{}));
  const crypto::Bytes good = bytes();
  ASSERT_EQ(good.size(), kStateMinFileBytes);
  auto opened = open_state_file(file());
  ASSERT_TRUE(opened && *opened);
  EXPECT_TRUE((*opened)->empty());

  // At 47 bytes the file is refused for its length, with the same text as a wrong magic.
  put(crypto::Bytes(good.begin(), good.end() - 1));
  EXPECT_EQ(error_of(open_state_file(file())), "storage: state file is not a ZOLT vault");
  crypto::Bytes foreign = good;
  foreign[0] ^= 1;
  put(foreign);
  EXPECT_EQ(error_of(open_state_file(file())), "storage: state file is not a ZOLT vault");
  // The first and last nonce bytes, then the first and last tag bytes; with no ciphertext the tag
  // starts at 32.
  for (std::size_t at : {std::size_t{8}, std::size_t{31}, std::size_t{32}, good.size() - 1}) {
    crypto::Bytes tampered = good;
    tampered[at] ^= 0x40;
    put(tampered);
    EXPECT_EQ(error_of(open_state_file(file())),
              "storage: state file does not decrypt with this device's key")
        << at;
    EXPECT_EQ(bytes(), tampered) << "opening never rewrites the file";
  }
  // A wrong key on an intact file reads the same as damage, because authentication fails alike in
  // both cases.
  put(good);
  EXPECT_EQ(error_of(open_state_file(StateFile::create(dir_, crypto::random_bytes(32)))),
            "storage: state file does not decrypt with this device's key");
}

TEST_F(StateFileTest, FailedSealLeavesThePreviousFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  ASSERT_TRUE(seal_state_file(file(), crypto::to_bytes("v1")));
  // Without write permission on the folder no temporary can be created or renamed, while the
  // existing file stays readable.
  ASSERT_EQ(::chmod(dir_.c_str(), 0500), 0);
  auto r = seal_state_file(file(), crypto::to_bytes("v2"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Storage);
  ::chmod(dir_.c_str(), 0700);
  auto opened = open_state_file(file());
  ASSERT_TRUE(opened && *opened);
  EXPECT_EQ(std::string((*opened)->begin(), (*opened)->end()), "v1");
}

TEST_F(StateFileTest, FailedRenameLeavesThePreviousFile) {
  // A directory in the temporary file's place makes the write fail even for root.
  ASSERT_TRUE(seal_state_file(file(), crypto::to_bytes("v1")));
  fs::create_directory(dir_ / "state.tmp");
  auto r = seal_state_file(file(), crypto::to_bytes("v2"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Storage);
  EXPECT_FALSE(r.error().text().empty());
  auto opened = open_state_file(file());
  ASSERT_TRUE(opened && *opened);
  EXPECT_EQ(std::string((*opened)->begin(), (*opened)->end()), "v1");
}

TEST_F(StateFileTest, TemporaryIsCreatedFresh) {
  // A link planted in the temporary's place is not written through, and a stale temporary with
  // wider modes does not pass them on.
  const fs::path victim = dir_ / "victim";
  { std::ofstream(victim) << "keep me"; }
  // Writing through the link would change the victim, and renaming the link would leave state.zolt
  // as a symlink; both are checked below.
  fs::create_symlink(victim, dir_ / "state.tmp");
  ASSERT_TRUE(seal_state_file(file(), crypto::to_bytes("v1")));
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
  EXPECT_FALSE(fs::is_symlink(dir_ / "state.zolt"));

  { std::ofstream(dir_ / "state.tmp") << "stale"; }
  // A creation mode applies only to new files, so reusing this one would carry 0644 through the
  // rename.
  ASSERT_EQ(::chmod((dir_ / "state.tmp").c_str(), 0644), 0);
  ASSERT_TRUE(seal_state_file(file(), crypto::to_bytes("v2")));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "state.zolt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto opened = open_state_file(file());
  ASSERT_TRUE(opened && *opened);
  EXPECT_EQ(std::string((*opened)->begin(), (*opened)->end()), "v2");
}

TEST_F(StateFileTest, RemoveToleratesAMissingFile) {
  EXPECT_TRUE(remove_state_file(file()));
  ASSERT_TRUE(seal_state_file(file(), crypto::to_bytes("x")));
  EXPECT_TRUE(remove_state_file(file()));
  EXPECT_FALSE(file().exists());
  // A directory that is not empty cannot be removed by a plain delete, even by root.
  fs::create_directory(dir_ / "state.zolt");
  fs::create_directory(dir_ / "state.zolt" / "inner");
  auto r = remove_state_file(file());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Storage);
}

TEST(StatePlaintext, Split) {
  // A four-byte big-endian length of 2, the JSON "{}", and the remaining two bytes as the MLS
  // store.
  const crypto::Bytes ok = {0, 0, 0, 2, '{', '}', 'Z', 'O'};
  auto s = split_state_plaintext(ok);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->json, "{}");
  EXPECT_EQ(s->mls_store.size(), 2u);
  auto empty = split_state_plaintext(crypto::Bytes{0, 0, 0, 0});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->json.empty());
  // Too short for the length, a length of 5 with 2 bytes behind it, and a length that, added to 4
  // in 32 bits, would wrap to 3 and seem to fit.
  for (const crypto::Bytes& bad :
       {crypto::Bytes{0, 0, 0}, crypto::Bytes{0, 0, 0, 5, '{', '}'}, crypto::Bytes{0xff, 0xff, 0xff, 0xff}}) {
    auto r = split_state_plaintext(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "storage: corrupt state");
  }
}

TEST(DataDir, EnvironmentOrder) {
  struct Saved {
    std::string name;
    std::optional<std::string> value;
  };
  std::vector<Saved> saved;
  for (const char* v : {"ZOLT_HOME", "XDG_DATA_HOME", "HOME"}) {
    const char* cur = std::getenv(v);
    // The value is copied before unsetenv, which may invalidate the pointer from getenv.
    saved.push_back({v, cur ? std::optional<std::string>(cur) : std::nullopt});
    ::unsetenv(v);
  }
  // Each step below adds a stronger variable while the weaker ones stay set, which proves the
  // order. ZOLT_HOME is the folder itself; the others get the application name appended.
  EXPECT_EQ(default_data_dir("zolt"), fs::path("./zolt"));
  ::setenv("HOME", "/h", 1);
  EXPECT_EQ(default_data_dir("zolt"), fs::path("/h/.local/share/zolt"));
  ::setenv("XDG_DATA_HOME", "/x", 1);
  EXPECT_EQ(default_data_dir("zolt"), fs::path("/x/zolt"));
  ::setenv("ZOLT_HOME", "/z", 1);
  EXPECT_EQ(default_data_dir("zolt"), fs::path("/z"));
  EXPECT_EQ(StateFile::create(default_data_dir("zolt"), crypto::Bytes(32)).path(), fs::path("/z/state.zolt"));
  // The checks above are EXPECT, not ASSERT, so a failure still reaches this loop and later tests
  // see the original environment.
  for (const auto& s : saved) {
    if (s.value)
      ::setenv(s.name.c_str(), s.value->c_str(), 1);
    else
      ::unsetenv(s.name.c_str());
  }
}

}  // namespace
}  // namespace zolt_client
