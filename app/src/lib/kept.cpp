#include "app/lib/kept.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <system_error>

#include "zolt_client/state/database.hpp"
#include "zolt_client/state/state_file.hpp"
#include "zolt_client/sync/link_jobs.hpp"
#include "zolt_client/sync/notices.hpp"

namespace app::kept {
namespace {

namespace fs = std::filesystem;
using zolt_client::Error;

constexpr std::string_view kMoving = ".moving-";
constexpr std::string_view kMarkName = "signed-out";

Error file_error(const fs::path& p, const std::error_code& ec) {
  return Error::storage(p.string() + ": " + ec.message());
}

void sync_folder(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// The state's names in the data folder: the database's companions before the database, so a move
// cut short never leaves its log behind for a new database to take.
std::array<std::string, 10> state_names() {
  const std::string db(zolt_client::kDatabaseFileName);
  return {db + "-wal",
          db + "-shm",
          db + "-commit",
          db + "-closed",
          db,
          std::string(zolt_client::kStateFileName),
          "state.tmp",  // a state file's seal cut short
          "attachments",
          std::string(zolt_client::sync::kKeptBundlesDir),
          std::string(zolt_client::kNoticeJournalName)};
}

std::optional<fs::path> unfinished(const fs::path& root) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root, ec))
    if (entry.path().filename().string().starts_with(kMoving)) return entry.path();
  return std::nullopt;
}

// The local date and time, as a folder's name: 2026-01-05T10-22-33.
std::string now_name() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H-%M-%S", &tm);
  return out;
}

}  // namespace

bool moving_aside(const fs::path& dir) {
  return unfinished(dir / kKeptDir).has_value();
}

std::expected<std::optional<fs::path>, Error> move_state_aside(const fs::path& dir) {
  const fs::path root = dir / kKeptDir;
  std::error_code ec;
  std::optional<fs::path> moving = unfinished(root);
  bool any = moving.has_value();
  for (const std::string& name : state_names())
    if (fs::symlink_status(dir / name, ec).type() != fs::file_type::not_found) any = true;
  if (!any) return std::optional<fs::path>();
  if (!moving) {
    fs::create_directories(root, ec);
    if (ec) return std::unexpected(file_error(root, ec));
    moving = root / (std::string(kMoving) + now_name());
    fs::create_directory(*moving, ec);
    if (ec) return std::unexpected(file_error(*moving, ec));
    // The owner's alone, as the data folder is.
    for (const fs::path& p : {root, *moving}) fs::permissions(p, fs::perms::owner_all, ec);
    sync_folder(root);
  }
  for (const std::string& name : state_names()) {
    const fs::path from = dir / name;
    if (fs::symlink_status(from, ec).type() == fs::file_type::not_found) continue;
    fs::rename(from, *moving / name, ec);
    if (ec) return std::unexpected(file_error(from, ec));
  }
  sync_folder(*moving);
  sync_folder(dir);
  // Named for when it was put aside; a second one in the same second gets a number.
  const std::string when = moving->filename().string().substr(kMoving.size());
  fs::path kept = root / when;
  for (int n = 2; fs::exists(kept, ec); ++n) kept = root / (when + "-" + std::to_string(n));
  fs::rename(*moving, kept, ec);
  if (ec) return std::unexpected(file_error(*moving, ec));
  sync_folder(root);
  return std::optional<fs::path>(kept);
}

std::expected<void, Error> mark_signing_out(const fs::path& dir, Leaving leaving) {
  const fs::path mark = dir / kMarkName;
  const int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    return std::unexpected(Error::storage(mark.string() + ": " + std::system_category().message(errno)));
  const std::string_view text = leaving == Leaving::erase ? "erase\n" : "keep\n";
  const bool written =
      ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  const int err = errno;
  ::close(fd);
  if (!written)
    return std::unexpected(Error::storage(mark.string() + ": " + std::system_category().message(err)));
  sync_folder(dir);
  return {};
}

std::optional<Leaving> signing_out(const fs::path& dir) {
  std::ifstream in(dir / kMarkName);
  if (!in) return std::nullopt;
  std::string word;
  in >> word;
  // A mark whose write was cut short still means a sign-out began: nothing is erased on a guess.
  return word == "erase" ? Leaving::erase : Leaving::keep;
}

void unmark_signing_out(const fs::path& dir) {
  std::error_code ec;
  fs::remove(dir / kMarkName, ec);
  sync_folder(dir);
}

}  // namespace app::kept
