/*
 * Owns POSIX file descriptors and moves bytes through them for the sealing and opening code. The
 * full loops carry on after short transfers and retry on EINTR; the reading ones stop early only
 * at end of file, so a caller must compare the returned count with what it asked for. Failures
 * travel as errno text, which format.cpp wraps into an Error.
 */
#include "zolt_client/attachments/io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zolt_client::attachments {

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this check, assigning a handle to itself would close the very descriptor it is meant
  // to keep.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

// Call it straight after the failing call, since any later library call may overwrite errno.
std::string errno_text() {
  return std::strerror(errno);
}

std::expected<Fd, std::string> open_read(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text());
  return Fd(fd);
}

// With a 100-byte buffer and 60 bytes left in the file, the first read gives 60, the next gives 0,
// and 60 is returned as success.
std::expected<std::size_t, std::string> read_full(int fd, std::span<std::uint8_t> buffer) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

std::expected<std::size_t, std::string> pread_full(int fd, std::span<std::uint8_t> buffer,
                                                   std::uint64_t offset) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    // pread leaves the descriptor's own position alone, so each round has to add `got` to the
    // offset itself.
    ssize_t n = ::pread(fd, buffer.data() + got, buffer.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// On failure the bytes already written stay in the file.
std::expected<void, std::string> write_full(int fd, crypto::ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<std::unique_ptr<FileSource>, std::string> FileSource::open(const std::filesystem::path& path) {
  auto fd = open_read(path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return std::make_unique<FileSource>(std::move(*fd));
}

// One read suffices here, even a short one: read_chunk in format.cpp calls again until its chunk
// is full and takes 0 as a source that ended too soon.
std::expected<std::size_t, std::string> FileSource::read(std::span<std::uint8_t> buffer) {
  for (;;) {
    ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(errno_text());
  }
}

std::expected<std::size_t, std::string> MemorySource::read(std::span<std::uint8_t> buffer) {
  // The cap keeps pos_ from passing the end, so the subtraction cannot wrap; once all is read, n
  // is 0, which signals the end.
  std::size_t n = std::min(buffer.size(), bytes_.size() - pos_);
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buffer.begin());
  pos_ += n;
  return n;
}

std::expected<std::unique_ptr<FileSink>, std::string> FileSink::create(const std::filesystem::path& path) {
  // An existing file is emptied but keeps its permissions; 0600 applies only to a newly created
  // one.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_text());
  return std::make_unique<FileSink>(Fd(fd));
}

std::expected<void, std::string> FileSink::write(crypto::ByteView bytes) {
  return write_full(fd_.get(), bytes);
}

}  // namespace zolt_client::attachments
