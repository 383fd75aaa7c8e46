#pragma once
// One program per data folder: an exclusive lock (`flock`) on the file "zolt.lock" in the folder,
// held for the life of whatever opened the folder's state (the window, the development host, a
// tool) and let go by the kernel however the program ends. Two programs on one folder would each
// send with the same keys and overwrite each other's saves. Within one program every holder of a
// folder shares the one lock, whatever path named the folder (a link leads to the same folder).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>

#include "zolt_client/base/error.hpp"

namespace zolt_client::inline state {

inline constexpr std::string_view kFolderLockName = "zolt.lock";
// What a second program on a folder is told (Invalid, so the text is the whole message).
inline constexpr std::string_view kAlreadyRunning = "ZOLT is already running with this data folder.";

class FolderLock {
 public:
  // The lock of the folder `dir` (the lock file made 0600 when missing): this program's hold on
  // it, shared with every other hold of this program. Invalid `kAlreadyRunning` while another
  // program holds it; Storage when the folder (which this does not make) or its lock file cannot
  // be opened.
  [[nodiscard]] static std::expected<std::shared_ptr<const FolderLock>, Error> take(
      const std::filesystem::path& dir);

  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  // The last hold of the program lets the lock go.
  ~FolderLock();

 private:
  // The folder's device and inode.
  using Key = std::pair<std::uint64_t, std::uint64_t>;
  explicit FolderLock(Key key) : key_(key) {}
  Key key_;
};

}  // namespace zolt_client::inline state
