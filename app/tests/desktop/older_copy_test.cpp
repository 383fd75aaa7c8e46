// A device's whole data folder put back from an earlier copy, with the desktop's own keystore
// (gnome-keyring in a private session bus: the proof of the state's age is the entry beside the
// vault key) and with no session bus at all (the key in "vault.key", the proof the server's).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "../older_copy_support.hpp"
#include "app/lib/vault.hpp"

namespace {

bool in_keyring_session() {
  const char* s = std::getenv("ZOLT_TEST_SESSION");
  return s && std::string(s) == "keyring";
}

older_copy::Starts desktop_starts(app_test::Server& server) {
  return [&server]() -> older_copy::Start {
    return [&server](const std::filesystem::path& data) {
      return app_test::Device::with_store(server, data, app::vault::secret_service());
    };
  };
}

void put_back_whole_copies(bool key_in_file) {
  auto* server = app_test::Server::shared();
  ASSERT_NE(server, nullptr) << "the test server did not start";
  app_test::TempDir dir;
  for (int texts_ago : {1, 120}) {
    SCOPED_TRACE(std::to_string(texts_ago) + " texts ago");
    const auto root = dir.path() / std::to_string(texts_ago);
    older_copy::put_back_whole(*server, root, desktop_starts(*server), texts_ago, 160);
    // Where the key is, as the case says.
    for (const auto& folder : std::filesystem::directory_iterator(root))
      if (folder.is_directory() && folder.path().filename().string().find("-copy") == std::string::npos)
        EXPECT_EQ(std::filesystem::exists(folder.path() / "vault.key"), key_in_file) << folder.path();
  }
}

TEST(KeyringOlderCopy, AFolderPutBackWholeIsToldOlderAndItsNextTextsAllArrive) {
  if (!in_keyring_session()) GTEST_SKIP() << "runs inside tests/desktop/run-session.sh keyring";
  put_back_whole_copies(false);
}

TEST(NoSessionBus, AFolderPutBackWholeIsToldOlderAndItsNextTextsAllArrive) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") || std::getenv("DISPLAY"))
    GTEST_SKIP() << "runs without a session bus";
  put_back_whole_copies(true);
}

}  // namespace
