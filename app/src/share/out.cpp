/*
 * Keeps short-lived copies of files being shared, each in a randomly named folder under share-out.
 * A caller gets a path from share_out_path, writes its copy there and passes the same path to
 * delete_later, which removes the copy's folder after a time; clear_share_out removes the whole
 * tree at once.
 */
#include "app/share/out.hpp"

#include <sys/stat.h>

#include <condition_variable>
#include <mutex>

#include "app/lib/app.hpp"
#include "zolt_client/attachments/clean.hpp"
#include "zolt_client/base/folders.hpp"
#include "zolt_client/state/helpers.hpp"

namespace app::share {
namespace fs = std::filesystem;

namespace {

// A folder of this user's alone: made 0700, and an existing one closed to others.
std::expected<void, std::string> share_out_folder(const fs::path& folder) {
  std::error_code ec;
  zolt_client::make_private_folders(folder, ec);
  if (ec) return std::unexpected(ec.message());
  if (::chmod(folder.c_str(), 0700) != 0)
    return std::unexpected(std::string("cannot close ") + folder.string());
  return {};
}

}  // namespace

fs::path share_out_dir(App& app) {
  return app.data_dir() / "share-out";
}

std::expected<fs::path, std::string> share_out_path(App& app, std::string_view name) {
  const fs::path top = share_out_dir(app);
  if (auto made = share_out_folder(top); !made) return std::unexpected(std::move(made.error()));
  // A folder per copy lets two files of the same name exist together and keeps the plain file name
  // intact.
  const fs::path folder = top / zolt_client::random_hex(8);
  if (auto made = share_out_folder(folder); !made) return std::unexpected(std::move(made.error()));
  return folder / zolt_client::attachments::safe_file_name(name);
}

// Removes the whole parent folder, not just the copy, so the path has to be one that
// share_out_path made.
void delete_later(App& app, const fs::path& copy, std::chrono::milliseconds life) {
  const fs::path folder = copy.parent_path();
  if (folder.empty()) return;
  auto drop = [folder] {
    std::error_code ec;
    fs::remove_all(folder, ec);
  };
  const bool spawned = app.tasks().spawn([drop, life](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate stays false, so a stray wakeup does not end the wait; only the elapsed time or
    // a stop request does, and both lead to the removal.
    cv.wait_for(lock, stop, life, [] { return false; });
    drop();
  });
  // The program is closing: nothing waits, so the copy goes now.
  if (!spawned) drop();
}

void clear_share_out(App& app) {
  std::error_code ec;
  fs::remove_all(share_out_dir(app), ec);
}

}  // namespace app::share
