// The vault key in the real Secret Service (gnome-keyring in a private session bus, cross-checked
// with secret-tool), behind a Secret Service that refuses every call, and its file fallback when
// there is no session bus at all.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "../support.hpp"
#include "app/lib/vault.hpp"

namespace {

bool in_session(const char* kind) {
  const char* s = std::getenv("ZOLT_TEST_SESSION");
  return s && std::string(s) == kind;
}

std::string run_secret_tool(const std::string& command, const std::string* input = nullptr,
                            int* rc = nullptr) {
  FILE* p = ::popen((command + " 2>/dev/null").c_str(), input ? "w" : "r");
  if (!p) return {};
  std::string out;
  if (input) {
    std::fwrite(input->data(), 1, input->size(), p);
  } else {
    char buf[256];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  }
  int status = ::pclose(p);
  if (rc) *rc = status;
  return out;
}

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// secret-tool's view of a data folder's entry: its text, or none when it finds nothing.
std::optional<std::string> secret_tool_lookup(const std::filesystem::path& folder) {
  int rc = 0;
  std::string out = run_secret_tool(
      "secret-tool lookup service ZOLT username vault-key folder " + quoted(app::vault::entry_folder(folder)),
      nullptr, &rc);
  if (rc != 0 || out.empty()) return std::nullopt;
  return out;
}

// An entry made by another tool for a folder, or without a folder as older builds kept it (with
// the schema name they stored).
void secret_tool_store(const std::string& text, const std::filesystem::path* folder = nullptr) {
  std::string command = "secret-tool store --label=other service ZOLT username vault-key";
  command += folder ? " folder " + quoted(app::vault::entry_folder(*folder))
                    : " xdg:schema example.zolt.desktop.VaultKey";
  int rc = -1;
  run_secret_tool(command, &text, &rc);
  ASSERT_EQ(rc, 0);
}

void secret_tool_clear_all() {
  run_secret_tool("secret-tool clear service ZOLT username vault-key");
}

class SecretService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_session("keyring")) GTEST_SKIP() << "runs inside tests/desktop/run-session.sh keyring";
    store = app::vault::secret_service();
    secret_tool_clear_all();
  }
  void TearDown() override {
    if (store) secret_tool_clear_all();
  }
  std::unique_ptr<app::vault::KeyStore> store;
};

TEST_F(SecretService, NewKeyIsKeptInTheKeyringAndFoundAgain) {
  app_test::TempDir dir;
  EXPECT_FALSE(secret_tool_lookup(dir.path()));
  auto key = app::vault::load_or_create_key(dir.path(), *store);
  ASSERT_TRUE(key) << key.error();
  EXPECT_FALSE(key->insecure);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "vault.key"));
  EXPECT_EQ(secret_tool_lookup(dir.path()), crypto::to_hex(key->bytes));

  auto again = app::vault::load_or_create_key(dir.path(), *store);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->bytes, key->bytes);
  EXPECT_FALSE(again->insecure);

  app::vault::remove_key(dir.path(), *store);
  EXPECT_FALSE(secret_tool_lookup(dir.path()));
  auto fresh = app::vault::load_or_create_key(dir.path(), *store);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->bytes, key->bytes);
}

TEST_F(SecretService, EachDataFolderHasItsOwnEntry) {
  app_test::TempDir dir;
  const auto a = dir.path() / "a", b = dir.path() / "b";
  auto key_a = app::vault::load_or_create_key(a, *store);
  auto key_b = app::vault::load_or_create_key(b, *store);
  ASSERT_TRUE(key_a) << key_a.error();
  ASSERT_TRUE(key_b) << key_b.error();
  EXPECT_FALSE(key_a->insecure);
  EXPECT_FALSE(key_b->insecure);
  EXPECT_NE(key_a->bytes, key_b->bytes);

  // One folder named another way is the same entry.
  auto via_dots = app::vault::load_or_create_key(b / ".." / "a" / "", *store);
  ASSERT_TRUE(via_dots) << via_dots.error();
  EXPECT_EQ(via_dots->bytes, key_a->bytes);

  // Signing out of one folder leaves the other's key.
  app::vault::remove_key(a, *store);
  EXPECT_FALSE(secret_tool_lookup(a));
  auto b_again = app::vault::load_or_create_key(b, *store);
  ASSERT_TRUE(b_again) << b_again.error();
  EXPECT_EQ(b_again->bytes, key_b->bytes);
}

TEST_F(SecretService, EntryMadeByAnotherToolIsRead) {
  const std::string text = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";
  app_test::TempDir dir;
  secret_tool_store(text, &dir.path());
  auto key = app::vault::load_or_create_key(dir.path(), *store);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(crypto::to_hex(key->bytes), "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");

  secret_tool_store("not a key", &dir.path());
  key = app::vault::load_or_create_key(dir.path(), *store);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error(), "keystore entry is corrupt");
  EXPECT_EQ(secret_tool_lookup(dir.path()), "not a key");  // left as it was
}

// An older build kept one entry without a folder for every data folder.
TEST_F(SecretService, OlderEntryKeepsTheStateFilesItOpened) {
  const std::string old = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";
  secret_tool_store(old);
  app_test::TempDir dir;
  const auto saved = dir.path() / "saved", saved_too = dir.path() / "saved-too", fresh = dir.path() / "fresh";
  for (const auto& f : {saved, saved_too}) {
    std::filesystem::create_directories(f);
    app_test::write_text(f / "state.zolt", "sealed");
  }

  // A folder with a state file takes the old key as its own entry.
  auto key = app::vault::load_or_create_key(saved, *store);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(crypto::to_hex(key->bytes), old);
  EXPECT_EQ(secret_tool_lookup(saved), old);

  // A folder without one (a new sign-in) gets a new key, never the old one.
  auto new_key = app::vault::load_or_create_key(fresh, *store);
  ASSERT_TRUE(new_key) << new_key.error();
  EXPECT_NE(crypto::to_hex(new_key->bytes), old);

  // Signing out of the first folder leaves the old entry for another folder that relies on it.
  app::vault::remove_key(saved, *store);
  auto other = app::vault::load_or_create_key(saved_too, *store);
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(crypto::to_hex(other->bytes), old);
}

// A keyring that is there but refuses to answer (locked, or not started yet) holds the key of a
// state file: no new key may take its place, or the state is lost once the keyring answers again.
TEST(LockedKeyring, AStateFilesKeyIsNeverReplacedWhileTheStoreFails) {
  if (!in_session("locked-keyring"))
    GTEST_SKIP() << "runs inside tests/desktop/run-session.sh locked-keyring";
  app_test::TempDir dir;
  const auto saved = dir.path() / "saved", fresh = dir.path() / "fresh";
  std::filesystem::create_directories(saved);
  app_test::write_text(saved / "state.zolt", "sealed");
  auto store = app::vault::secret_service();

  auto key = app::vault::load_or_create_key(saved, *store);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error(), "keystore entry could not be read: the keyring is locked");
  EXPECT_FALSE(std::filesystem::exists(saved / "vault.key"));
  EXPECT_EQ(app_test::read_text(saved / "state.zolt"), "sealed");

  // Without a state file nothing can be lost: a new sign-in keeps its key in the file instead.
  auto made = app::vault::load_or_create_key(fresh, *store);
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(made->insecure);
  EXPECT_EQ(app_test::read_text(fresh / "vault.key"), crypto::to_hex(made->bytes));
}

TEST(NoSessionBus, KeyFallsBackToAnOwnerOnlyFile) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") || std::getenv("DISPLAY"))
    GTEST_SKIP() << "runs without a session bus";
  app_test::TempDir dir;
  const auto folder = dir.path() / "data";
  auto store = app::vault::secret_service();
  auto key = app::vault::load_or_create_key(folder, *store);
  ASSERT_TRUE(key) << key.error();
  EXPECT_TRUE(key->insecure);
  EXPECT_EQ(app_test::read_text(folder / "vault.key"), crypto::to_hex(key->bytes));
  struct stat st {};
  ASSERT_EQ(::stat((folder / "vault.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto again = app::vault::load_or_create_key(folder, *store);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->bytes, key->bytes);
  app::vault::remove_key(folder, *store);
  EXPECT_FALSE(std::filesystem::exists(folder / "vault.key"));
}

}  // namespace
