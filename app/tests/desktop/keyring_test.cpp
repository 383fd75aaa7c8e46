// The vault key in the real Secret Service (gnome-keyring in a private session bus, cross-checked
// with secret-tool) and its file fallback when there is no session bus at all.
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

// secret-tool's view of the entry: its text, or none when it finds nothing.
std::optional<std::string> secret_tool_lookup() {
  FILE* p = ::popen("secret-tool lookup service ZOLT username vault-key 2>/dev/null", "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int rc = ::pclose(p);
  if (rc != 0 || out.empty()) return std::nullopt;
  return out;
}

void secret_tool_store(const std::string& text) {
  FILE* p = ::popen("secret-tool store --label=other service ZOLT username vault-key", "w");
  ASSERT_NE(p, nullptr);
  std::fwrite(text.data(), 1, text.size(), p);
  ASSERT_EQ(::pclose(p), 0);
}

class SecretService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_session("keyring")) GTEST_SKIP() << "runs inside tests/desktop/run-session.sh keyring";
    store = app::vault::secret_service();
    store->remove();
  }
  void TearDown() override {
    if (store) store->remove();
  }
  std::unique_ptr<app::vault::KeyStore> store;
};

TEST_F(SecretService, NewKeyIsKeptInTheKeyringAndFoundAgain) {
  app_test::TempDir dir;
  EXPECT_FALSE(secret_tool_lookup());
  auto key = app::vault::load_or_create_key(dir.path(), *store);
  ASSERT_TRUE(key) << key.error();
  EXPECT_FALSE(key->insecure);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "vault.key"));
  EXPECT_EQ(secret_tool_lookup(), crypto::to_hex(key->bytes));

  auto again = app::vault::load_or_create_key(dir.path(), *store);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->bytes, key->bytes);
  EXPECT_FALSE(again->insecure);

  app::vault::remove_key(dir.path(), *store);
  EXPECT_FALSE(secret_tool_lookup());
  auto fresh = app::vault::load_or_create_key(dir.path(), *store);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->bytes, key->bytes);
}

TEST_F(SecretService, EntryMadeByAnotherToolIsRead) {
  const std::string text = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";
  secret_tool_store(text);
  app_test::TempDir dir;
  auto key = app::vault::load_or_create_key(dir.path(), *store);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(crypto::to_hex(key->bytes), "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");

  secret_tool_store("not a key");
  key = app::vault::load_or_create_key(dir.path(), *store);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error(), "keystore entry is corrupt");
  EXPECT_EQ(secret_tool_lookup(), "not a key");  // left as it was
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
