// One running program per user and data folder: a later start hands its arguments over and ends.
// What arrives that way is outside input and is checked before anything uses it.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell::instance {

// Bounds of one hand-over.
inline constexpr std::size_t kMaxMessage = 1 << 20;  // bytes
inline constexpr std::size_t kMaxArgs = 256;
inline constexpr std::size_t kMaxArg = 8192;  // bytes of one argument or of the folder

// The local server's name: the user id and a digest of the data folder (its links resolved, so two
// paths of one folder name one server), so two accounts with two data folders run side by side.
std::string server_name(unsigned uid, const std::filesystem::path& data_dir);

// The folder of the local server's socket, which only this user can reach: "zolt" in the
// runtime folder (`runtime_dir`, $XDG_RUNTIME_DIR) when one is given as an absolute path and is
// there, else the data folder (its links resolved). Made 0700 when missing; refused when it is not
// a real folder owned by `uid` with no access for anyone else (a folder of this user's that others
// may enter is closed).
[[nodiscard]] std::expected<std::filesystem::path, std::string> socket_folder(
    const char* runtime_dir, const std::filesystem::path& data_dir, unsigned uid);
// The socket's path in that folder.
std::filesystem::path socket_path(const std::filesystem::path& folder, unsigned uid,
                                  const std::filesystem::path& data_dir);

// What a local socket binds and connects to for the socket at a path: the path itself when it fits
// a local socket's address (107 bytes), else the same file reached through a descriptor of its
// folder that this object keeps open ("/proc/self/fd/N/NAME"), so a folder of any depth holds it.
class Address {
 public:
  // Refused when the path is too long and the short form cannot be made either.
  [[nodiscard]] static std::expected<Address, std::string> of(const std::filesystem::path& socket);
  Address(Address&& other) noexcept : text_(std::move(other.text_)), folder_(other.folder_) {
    other.folder_ = -1;
  }
  Address& operator=(Address&&) = delete;
  ~Address();
  const std::string& text() const { return text_; }

 private:
  Address(std::string text, int folder) : text_(std::move(text)), folder_(folder) {}
  std::string text_;
  int folder_ = -1;
};

// A listening socket at `address`, only this user's (0600), in place of one a run that ended
// without closing it left there: its descriptor, for the caller to own.
[[nodiscard]] std::expected<int, std::string> listen(const Address& address);

// The user id at the other end of a connected local socket, or none.
std::optional<unsigned> peer_uid(int fd);

// Held while a start decides between handing over and listening, so two starts at once do not
// both listen: a lock on a file beside the socket. Released when destroyed.
class StartLock {
 public:
  static std::optional<StartLock> take(const std::filesystem::path& socket);
  StartLock(StartLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  StartLock& operator=(StartLock&&) = delete;
  ~StartLock();

 private:
  explicit StartLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

struct Start {
  std::vector<std::string> args;  // the new process's argument list, its own path first
  std::string cwd;
};

// The hand-over text (JSON); text that is not UTF-8 arrives with U+FFFD in its place.
std::string encode(const Start& start);
// None unless `bytes` is one JSON object {"args": [text...], "cwd": text} within the bounds above,
// every text valid UTF-8 without NUL.
std::optional<Start> decode(std::string_view bytes);

// A later start hands `start` over through the socket at `address`, before it builds anything of
// its own: true when a program of user `uid` listened there and took it all.
bool hand_over(const Address& address, const Start& start, unsigned uid);

}  // namespace shell::instance
