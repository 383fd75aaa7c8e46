#include "zolt_client/state/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

namespace zolt_client::inline state {

namespace {

// The locks this program holds, by folder, each with its number of holds: counted under one
// mutex, so a lock let go and taken again at once never meets its own earlier descriptor.
struct Held {
  int fd = -1;
  std::size_t holds = 0;
};

// Never destroyed: a lock may be let go by an object that is itself destroyed at exit, after
// anything made on first use would be gone.
std::mutex& held_mutex() {
  static auto* m = new std::mutex;
  return *m;
}

// By the folder's device and inode.
std::map<std::pair<std::uint64_t, std::uint64_t>, Held>& held() {
  static auto* map = new std::map<std::pair<std::uint64_t, std::uint64_t>, Held>;
  return *map;
}

Error storage(const std::filesystem::path& what, int err) {
  return Error::storage(what.string() + ": " + std::strerror(err));
}

}  // namespace

std::expected<std::shared_ptr<const FolderLock>, Error> FolderLock::take(const std::filesystem::path& dir) {
  // The folder itself, not the path that named it: two paths of one folder are one.
  const int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return std::unexpected(storage(dir, errno));
  struct stat st {};
  if (::fstat(folder, &st) != 0) {
    const int err = errno;
    ::close(folder);
    return std::unexpected(storage(dir, err));
  }
  const Key key{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  std::lock_guard lock(held_mutex());
  auto& map = held();
  if (auto it = map.find(key); it != map.end()) {
    ::close(folder);
    ++it->second.holds;
    return std::shared_ptr<const FolderLock>(new FolderLock(key));
  }
  const std::filesystem::path file = dir / kFolderLockName;
  const int fd =
      ::openat(folder, std::string(kFolderLockName).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  const int open_err = errno;
  ::close(folder);
  if (fd < 0) return std::unexpected(storage(file, open_err));
  int rc;
  do rc = ::flock(fd, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::unexpected(Error::invalid(std::string(kAlreadyRunning)));
    return std::unexpected(storage(file, err));
  }
  (void)::fchmod(fd, 0600);
  map.emplace(key, Held{fd, 1});
  return std::shared_ptr<const FolderLock>(new FolderLock(key));
}

FolderLock::~FolderLock() {
  std::lock_guard lock(held_mutex());
  auto& map = held();
  auto it = map.find(key_);
  if (it == map.end() || --it->second.holds > 0) return;
  ::close(it->second.fd);
  map.erase(it);
}

}  // namespace zolt_client::inline state
