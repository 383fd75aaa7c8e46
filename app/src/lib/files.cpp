#include "app/lib/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace app::files {
namespace {

// Closes the descriptor on every path out.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  bool ok() const { return fd_ >= 0; }
  // Closes now, reporting the failure (a late write error can show up only here).
  int close() {
    int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

std::expected<void, int> write_all(int fd, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Reads until end of file, or until more than `limit` bytes came (then the result is longer than
// the limit and the caller refuses it).
std::expected<std::vector<std::uint8_t>, int> read_upto(int fd, std::size_t limit) {
  std::vector<std::uint8_t> out;
  std::uint8_t chunk[16384];
  while (out.size() <= limit) {
    std::size_t want = std::min(sizeof chunk, limit + 1 - out.size());
    ssize_t n = ::read(fd, chunk, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    out.insert(out.end(), chunk, chunk + n);
  }
  return out;
}

std::string text_of(int err) {
  return system_error_text(err);
}

bool plain_name(const std::string& s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos &&
         s.find('\0') == std::string::npos;
}

BelowError below_error(int err) {
  switch (err) {
    case ENOENT:
      return BelowError::missing;
    case ELOOP:
      return BelowError::link;
    case ENOTDIR:
      return BelowError::not_regular;
    default:
      return BelowError::unreadable;
  }
}

}  // namespace

std::string system_error_text(int err) {
  return std::system_category().message(err);
}

std::expected<std::vector<std::uint8_t>, std::string> read_all(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return std::unexpected(text_of(errno));
  auto bytes = read_upto(fd.get(), static_cast<std::size_t>(-1) - 1);
  if (!bytes) return std::unexpected(text_of(bytes.error()));
  return std::move(*bytes);
}

std::expected<void, std::string> replace(const std::filesystem::path& target,
                                         const std::filesystem::path& temp,
                                         std::span<const std::uint8_t> bytes, mode_t mode) {
  // A stale temporary file (or a link planted in its place) is removed, so O_EXCL makes a fresh one.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return std::unexpected(text_of(errno));
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.ok()) return std::unexpected(text_of(errno));
  int failed = 0;
  if (auto w = write_all(fd.get(), bytes); !w)
    failed = w.error();
  else if (::fsync(fd.get()) != 0)
    failed = errno;
  if (fd.close() != 0 && failed == 0) failed = errno;
  if (failed != 0) {
    ::unlink(temp.c_str());
    return std::unexpected(text_of(failed));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) return std::unexpected(text_of(errno));
  // Make the rename itself durable; a folder that cannot be flushed does not undo the write.
  auto folder = target.parent_path();
  Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.ok()) ::fsync(dir.get());
  return {};
}

std::expected<std::vector<std::uint8_t>, BelowError> read_below(const std::filesystem::path& root,
                                                                std::span<const std::string> steps,
                                                                std::size_t limit) {
  if (steps.empty()) return std::unexpected(BelowError::missing);
  for (const auto& s : steps)
    if (!plain_name(s)) return std::unexpected(BelowError::missing);

  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return std::unexpected(below_error(errno));
  for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
    Fd next(::openat(dir.get(), steps[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.ok()) return std::unexpected(below_error(errno));
    dir.reset(next.release());
  }
  // O_NONBLOCK: a named pipe in the folder must not hang the open; it is refused below.
  Fd file(::openat(dir.get(), steps.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.ok()) return std::unexpected(below_error(errno));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(BelowError::unreadable);
  if (!S_ISREG(st.st_mode)) return std::unexpected(BelowError::not_regular);
  if (static_cast<std::uint64_t>(st.st_size) > limit) return std::unexpected(BelowError::too_large);
  auto bytes = read_upto(file.get(), limit);
  if (!bytes) return std::unexpected(BelowError::unreadable);
  if (bytes->size() > limit) return std::unexpected(BelowError::too_large);
  return std::move(*bytes);
}

}  // namespace app::files
