/*
 * Checks that make_private_folders gives the folders it creates mode 0700, accepts ones already
 * there, and fails with a storage error when a file blocks the path. It works on real folders
 * under a root named by the process id, cleared before and after the test.
 */
#include "zolt_client/base/folders.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace {

// Keeps the nine permission bits only, so the file type in st_mode does not upset the comparison.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(PrivateFolders, MadeForTheOwnerAloneWhateverTheUmask) {
  const auto root = std::filesystem::temp_directory_path() / ("zolt-folders-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  ::chmod(root.c_str(), 0755);
  const mode_t old = ::umask(0);  // the loosest umask: nothing narrows the mode asked for
  // The umask belongs to the whole process, so it is put back before the ASSERT below, which may
  // leave the test early.
  auto made = zolt_client::make_private_folders(root / "share" / "zolt");
  ::umask(old);
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_EQ(mode_of(root / "share"), 0700u);
  EXPECT_EQ(mode_of(root / "share" / "zolt"), 0700u);
  EXPECT_EQ(mode_of(root), 0755u) << "a folder already there is left as it is";
  EXPECT_TRUE(zolt_client::make_private_folders(root / "share" / "zolt")) << "already there";

  // A file in the way is an error that names it.
  std::FILE* f = std::fopen((root / "file").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  auto blocked = zolt_client::make_private_folders(root / "file" / "zolt");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), zolt_client::Error::Kind::Storage);
  EXPECT_NE(blocked.error().to_string().find((root / "file").string()), std::string::npos);
  std::filesystem::remove_all(root);
}

}  // namespace
