// One program per data folder: the lock is shared within the program, whatever path names the
// folder, refused to another program in plain words, let go when the last hold goes or the holder
// is killed, and held while a state of the folder is open.
#include "zolt_client/state/folder_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "crypto/crypto.hpp"
#include "zolt_client/state/database.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/state/state_file.hpp"
#include "zolt_testing/fork.hpp"
#include "zolt_testing/temp_dir.hpp"

namespace zolt_client {
namespace {

namespace fs = std::filesystem;

// Whether another program could take the folder's lock now: a child process opens the lock file
// anew and tries it, as any other program would.
bool another_program_may_lock(const fs::path& dir) {
  const pid_t pid = zolt_testing::fork_when_quiet();
  if (pid == 0) {
    const int fd = ::open((dir / kFolderLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ::_exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(FolderLock, SharedWithinTheProgramRefusedToAnother) {
  zolt_testing::TempDir tmp;
  const fs::path dir = tmp / "data";
  EXPECT_EQ(FolderLock::take(dir).error().kind(), Error::Kind::Storage) << "no folder is made for it";
  EXPECT_FALSE(fs::exists(dir));
  fs::create_directories(dir);
  fs::create_directories(tmp / "links");
  fs::create_symlink(dir, tmp / "links" / "same");
  // A lock file left open to others is the owner's alone once taken.
  ::close(::open((dir / kFolderLockName).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  ::chmod((dir / kFolderLockName).c_str(), 0666);
  auto first = FolderLock::take(dir);
  ASSERT_TRUE(first) << first.error();
  struct stat st {};
  ASSERT_EQ(::stat((dir / kFolderLockName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The same folder through a link, within this program: one more hold of the same lock.
  auto second = FolderLock::take(tmp / "links" / "same" / ".");
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(another_program_may_lock(dir));
  first->reset();
  EXPECT_FALSE(another_program_may_lock(dir)) << "one hold is left";
  second->reset();
  EXPECT_TRUE(another_program_may_lock(dir));
  EXPECT_TRUE(FolderLock::take(dir));
}

// Another program that holds the folder's lock until it is killed.
pid_t hold_in_another_program(const fs::path& dir) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = zolt_testing::fork_when_quiet();
  if (pid == 0) {
    const int fd = ::open((dir / kFolderLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const char told = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
    (void)!::write(ready[1], &told, 1);
    for (;;) ::pause();
  }
  char told = 0;
  const bool held = ::read(ready[0], &told, 1) == 1 && told == 'y';
  ::close(ready[0]);
  ::close(ready[1]);
  return held ? pid : -1;
}

void end(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(FolderLock, AnotherProgramsLockRefusesUntilItEnds) {
  zolt_testing::TempDir tmp;
  const fs::path dir = tmp / "data";
  fs::create_directories(dir);
  const pid_t holder = hold_in_another_program(dir);
  ASSERT_GT(holder, 0);
  auto refused = FolderLock::take(tmp / "data");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Error::Kind::Invalid);
  EXPECT_EQ(refused.error().to_string(), "ZOLT is already running with this data folder.");
  // The kernel lets go of a killed program's lock.
  end(holder);
  EXPECT_TRUE(FolderLock::take(dir));
}

// A state saved into the folder holds it until the last copy of its file goes; while another
// program holds the folder, a save is refused and writes nothing.
TEST(FolderLock, AnOpenStateHoldsItsFolder) {
  zolt_testing::TempDir tmp;
  const fs::path dir = tmp / "data";
  fs::create_directories(dir);
  const crypto::Bytes vault = crypto::random_bytes(32);
  {
    State st;
    st.device_id = "alice@home.test/laptop";
    st.file = StateFile::create(dir, vault);
    ASSERT_TRUE(st.save());
    EXPECT_FALSE(another_program_may_lock(dir));
  }
  EXPECT_TRUE(another_program_may_lock(dir));

  const fs::path other = tmp / "other";
  fs::create_directories(other);
  const pid_t holder = hold_in_another_program(other);
  ASSERT_GT(holder, 0);
  State st;
  st.device_id = "alice@home.test/laptop";
  st.file = StateFile::create(other, vault);
  auto saved = st.save();
  end(holder);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().to_string(), "ZOLT is already running with this data folder.");
  EXPECT_FALSE(state_stored(other));
}

}  // namespace
}  // namespace zolt_client
