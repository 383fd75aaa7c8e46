// Share-out copies: decrypted files, so their folders are this user's alone, and they go at exit
// and at the next start.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/share/out.hpp"
#include "local_support.hpp"

namespace fs = std::filesystem;

namespace {

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace

TEST(ShareOut, CopiesAreThisUsersAloneAndGoAtExitAndAtStart) {
  app_test::LocalDevice d;
  ::umask(022);
  auto copy = app::share::share_out_path(d.backend, "a/b:c.txt");
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ(copy->filename(), "abc.txt");  // cleaned as a file name
  EXPECT_EQ(copy->parent_path().filename().string().size(), 16u);
  EXPECT_EQ(mode_of(copy->parent_path()), 0700u);
  EXPECT_EQ(mode_of(app::share::share_out_dir(d.backend)), 0700u);
  app_test::write_text(*copy, "decrypted");
  // A second share gets a folder of its own.
  auto other = app::share::share_out_path(d.backend, "a/b:c.txt");
  ASSERT_TRUE(other);
  EXPECT_NE(other->parent_path(), copy->parent_path());

  // Left by a crash: the next start's clean-up removes the whole folder.
  app::share::clear_share_out(d.backend);
  EXPECT_FALSE(fs::exists(app::share::share_out_dir(d.backend)));

  // Its time over while the program runs: the copy's folder goes, the share-out folder stays.
  EXPECT_EQ(app::share::kShareOutLife, std::chrono::seconds(900));
  auto timed = app::share::share_out_path(d.backend, "timed.txt");
  ASSERT_TRUE(timed);
  app_test::write_text(*timed, "decrypted");
  app::share::delete_later(d.backend, *timed, std::chrono::milliseconds(50));
  for (int i = 0; i < 500 && fs::exists(timed->parent_path()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fs::exists(timed->parent_path()));
  EXPECT_TRUE(fs::exists(app::share::share_out_dir(d.backend)));

  // Waiting for its 900 s when the program ends: it goes at exit.
  copy = app::share::share_out_path(d.backend, "late.txt");
  ASSERT_TRUE(copy);
  app_test::write_text(*copy, "decrypted");
  app::share::delete_later(d.backend, *copy);
  EXPECT_TRUE(fs::exists(*copy));
  d.backend.shutdown();
  EXPECT_FALSE(fs::exists(copy->parent_path()));
  EXPECT_TRUE(fs::exists(app::share::share_out_dir(d.backend)));
}
