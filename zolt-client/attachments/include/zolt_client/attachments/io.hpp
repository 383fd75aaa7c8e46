#pragma once
// Byte streams for file work: a source that yields bytes on demand and a sink that takes them, with
// file-backed forms over plain descriptors. Each belongs to one job at a time.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "crypto/bytes.hpp"

namespace zolt_client::attachments {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to `buffer.size()` bytes; 0 at the end. The error is the failure's text.
  [[nodiscard]] virtual std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer) = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // All of `bytes`, or the failure's text.
  [[nodiscard]] virtual std::expected<void, std::string> write(crypto::ByteView bytes) = 0;
};

// An open descriptor, closed when the object goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_ = -1;
};

// The system's text of the current errno.
std::string errno_text();

// Opening for reading only; the error is the system's text.
[[nodiscard]] std::expected<Fd, std::string> open_read(const std::filesystem::path& path);

// Reads until `buffer` is full or the end: the count read. Retries interrupted reads.
[[nodiscard]] std::expected<std::size_t, std::string> read_full(int fd, std::span<std::uint8_t> buffer);
// The same at an absolute offset, leaving the file position alone.
[[nodiscard]] std::expected<std::size_t, std::string> pread_full(int fd, std::span<std::uint8_t> buffer,
                                                                 std::uint64_t offset);
// Writes every byte, retrying short and interrupted writes.
[[nodiscard]] std::expected<void, std::string> write_full(int fd, crypto::ByteView bytes);

// A source over a file's bytes from its current position.
class FileSource final : public ByteSource {
 public:
  explicit FileSource(Fd fd) : fd_(std::move(fd)) {}
  [[nodiscard]] static std::expected<std::unique_ptr<FileSource>, std::string> open(
      const std::filesystem::path& path);
  [[nodiscard]] std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer) override;

 private:
  Fd fd_;
};

// A source over bytes held in memory (pasted or fetched content, tests).
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(crypto::SecretBytes bytes) : bytes_(std::move(bytes)) {}
  [[nodiscard]] std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer) override;

 private:
  crypto::SecretBytes bytes_;
  std::size_t pos_ = 0;
};

// A sink appending to a descriptor.
class FileSink final : public ByteSink {
 public:
  explicit FileSink(Fd fd) : fd_(std::move(fd)) {}
  // Creates or truncates the file, readable by the owner only.
  [[nodiscard]] static std::expected<std::unique_ptr<FileSink>, std::string> create(
      const std::filesystem::path& path);
  [[nodiscard]] std::expected<void, std::string> write(crypto::ByteView bytes) override;

 private:
  Fd fd_;
};

}  // namespace zolt_client::attachments
