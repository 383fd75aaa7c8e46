/*
 * Removes entries of the share-in folder whose modification time is older than the allowed life or
 * lies in the future. It is a best effort: errors are dropped.
 */
#include <sys/stat.h>

#include <chrono>
#include <system_error>

#include "app/os_share/handoff.hpp"

namespace app::os_share {
namespace fs = std::filesystem;

void clean_share_in(const Env& env, std::optional<std::int64_t> now) {
  const auto folder = share_in_dir(env);
  if (!folder) return;
  const std::int64_t t = now ? *now
                             : std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
  std::error_code ec;
  for (fs::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) {
    // lstat takes a symbolic link's own time, and remove_all then deletes the link, not what it
    // points to.
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    const std::int64_t changed = st.st_mtim.tv_sec;
    if (changed < t - kShareInLife || changed > t) {
      std::error_code gone;
      fs::remove_all(it->path(), gone);
    }
  }
}

}  // namespace app::os_share
