// The vault key's rules against a stand-in credential store; the real Secret Service is tested in
// tests/desktop/ inside a private session bus.
#include "app/lib/vault.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app_support.hpp"
#include "support.hpp"

namespace {

using app::vault::KeyStore;

// Lower-case hex, the form the tests expect in vault.key and in the store's entry, so key bytes
// can be compared with stored text.
std::string hex(const crypto::SecretBytes& b) {
  return crypto::to_hex(b);
}

using FakeStore = app_test::FakeStore;

// 64 digits for 32 bytes, with lower-case letters so that it equals what hex() prints. The damaged
// keys below are cut from it: 62 digits are 31 whole bytes, 63 leave half a byte over.
const std::string kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

TEST(ParseKey, Forms) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The refused texts differ in what is wrong: 62 and 66 digits are sound hex of the wrong length,
  // 63 is an odd count, "g" makes up the length with a character that is no digit, and the blank
  // in the middle shows that trimming stops at the ends.
  const Case cases[] = {
      {kKey, true},
      {kKey + "\n", true},
      {"  " + kKey + " \t", true},
      {"\u00a0" + kKey + "\u2028", true},  // Unicode white space at both ends
      {"00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF", true},
      {kKey.substr(0, 62), false},
      {kKey + "00", false},
      {kKey.substr(0, 63), false},
      {kKey.substr(0, 63) + "g", false},
      {kKey.substr(0, 32) + " " + kKey.substr(32), false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(app::vault::parse_key(c.text).has_value(), c.ok);
  }
  // Capitals must decode to the same bytes, not merely be accepted.
  auto upper = app::vault::parse_key("00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF");
  ASSERT_TRUE(upper);
  EXPECT_EQ(hex(*upper), kKey);
}

TEST(VaultKey, FileWinsOverTheStore) {
  app_test::TempDir dir;
  app_test::write_text(dir.path() / "vault.key", kKey + "\n");
  FakeStore store;
  // Also a well-formed key, but a different one, so the result tells which place it came from.
  store.entry = std::string(64, 'a');
  auto key = app::vault::load_or_create_key(dir.path(), store);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(hex(key->bytes), kKey);
  EXPECT_TRUE(key->insecure);
  // The file answers before the store is asked at all; `insecure` marks a key that lies in a file.
  EXPECT_EQ(store.reads, 0);
}

TEST(VaultKey, DamagedStoredKeysAreErrorsAndStayAsTheyAre) {
  app_test::TempDir dir;
  for (std::string bad : {kKey.substr(0, 62), kKey + "00", kKey.substr(0, 63), kKey.substr(0, 63) + "x"}) {
    app_test::write_text(dir.path() / "vault.key", bad);
    // An empty store: passing over the bad file would end in a fresh key and a success, which the
    // checks below would catch.
    FakeStore store;
    auto key = app::vault::load_or_create_key(dir.path(), store);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), "vault.key is corrupt");
    EXPECT_EQ(app_test::read_text(dir.path() / "vault.key"), bad);
  }
  // Neither byte can occur in UTF-8, so the file already fails as text and gets its own message
  // instead of the one for a bad key.
  app_test::write_text(dir.path() / "vault.key", "\xff\xfe");
  FakeStore store;
  auto key = app::vault::load_or_create_key(dir.path(), store);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error(), "vault.key is not valid UTF-8 text");

  // With the file gone the load moves on to the store, where a bad entry is likewise an error and
  // no reason to make a new key.
  std::filesystem::remove(dir.path() / "vault.key");
  store.entry = "not a key";
  key = app::vault::load_or_create_key(dir.path(), store);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error(), "keystore entry is corrupt");
  EXPECT_EQ(store.writes, 0);  // no new key replaces it
  EXPECT_EQ(*store.entry, "not a key");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "vault.key"));
}

TEST(VaultKey, NewKeyGoesToTheStoreAndIsFoundAgain) {
  app_test::TempDir dir;
  FakeStore store;
  // Neither "a" nor "b" exists yet. The store accepts the key, so no vault.key may appear there.
  auto first = app::vault::load_or_create_key(dir.path() / "a" / "b", store);
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(first->insecure);
  EXPECT_EQ(first->bytes.size(), 32u);
  EXPECT_EQ(*store.entry, hex(first->bytes));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "a" / "b" / "vault.key"));
  // The same store object stands for a later start: the key must come out of its entry, not be
  // made anew.
  auto again = app::vault::load_or_create_key(dir.path() / "a" / "b", store);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->bytes, first->bytes);
  EXPECT_FALSE(again->insecure);
}

TEST(VaultKey, StoreThatDoesNotKeepTheKeyFallsBackToAnOwnerOnlyFile) {
  struct Case {
    const char* what;
    void (*setup)(FakeStore&);
  };
  // Three ways for the store to fail: it refuses the key, it takes the key but gives back other
  // text, or it cannot be read. In all three the load still succeeds, with a key in the file.
  const Case cases[] = {
      {"refused write", [](FakeStore& s) { s.refuse_writes = true; }},
      {"other text read back", [](FakeStore& s) { s.keep_other_text = true; }},
      {"failing store", [](FakeStore& s) { s.fail_reads = true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    app_test::TempDir dir;
    const auto folder = dir.path() / "data";
    FakeStore store;
    c.setup(store);
    auto key = app::vault::load_or_create_key(folder, store);
    ASSERT_TRUE(key) << key.error();
    EXPECT_TRUE(key->insecure);
    EXPECT_EQ(app_test::read_text(folder / "vault.key"), hex(key->bytes));
    // The entry is empty if nothing was written, so it is compared only when there is one.
    if (store.entry) {
      EXPECT_NE(*store.entry, hex(key->bytes));  // the key given to the store is not reused
    }
    struct stat st {};
    ASSERT_EQ(::stat((folder / "vault.key").c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // every later load gives the same key from the file
    auto again = app::vault::load_or_create_key(folder, store);
    // The store still misbehaves here, which no longer matters once the file exists.
    ASSERT_TRUE(again);
    EXPECT_EQ(again->bytes, key->bytes);
    EXPECT_TRUE(again->insecure);
  }
}

TEST(VaultKey, AnExistingFolderIsMadeOwnerOnlyWhenTheKeyFileGoesIntoIt) {
  app_test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  FakeStore store;
  // Sends the key to the file; the folder, set to 0755 above, must then end up 0700.
  store.fail_reads = true;
  ASSERT_TRUE(app::vault::load_or_create_key(dir.path(), store));
  struct stat st {};
  ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(VaultKey, FolderThatCannotBeMadeIsTheSystemsText) {
  app_test::TempDir dir;
  // A regular file in the middle of the path: making "file/data" fails with ENOTDIR, whose system
  // text is the expected error.
  app_test::write_text(dir.path() / "file", "x");
  FakeStore store;
  auto key = app::vault::load_or_create_key(dir.path() / "file" / "data", store);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error(), "Not a directory");
}

TEST(VaultKey, RemoveClearsBothPlacesAndANewKeyFollows) {
  app_test::TempDir dir;
  FakeStore store;
  // Puts the first key into the file. The entry set by hand below then gives the store a key too,
  // so that removal has two places to clear.
  store.refuse_writes = true;
  auto file_key = app::vault::load_or_create_key(dir.path(), store);
  ASSERT_TRUE(file_key);
  store.refuse_writes = false;
  store.entry = kKey;
  app::vault::remove_key(dir.path(), store);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "vault.key"));
  EXPECT_FALSE(store.entry);
  // nothing left anywhere: removing again is fine
  app::vault::remove_key(dir.path(), store);
  auto fresh = app::vault::load_or_create_key(dir.path(), store);
  ASSERT_TRUE(fresh);
  // A key left behind in the file would come back here with the old bytes.
  EXPECT_NE(fresh->bytes, file_key->bytes);
  EXPECT_FALSE(fresh->insecure);
}

}  // namespace
