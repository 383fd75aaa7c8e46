#include "shell/instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <jsonrec/generic.hpp>
#include <jsonrec/jsonrec.hpp>

#include "crypto/crypto.hpp"
#include "shell/browser_args.hpp"

namespace shell::instance {

namespace {

bool acceptable(const nlohmann::json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s.size() <= kMaxArg && valid_utf8(s) && s.find('\0') == std::string::npos;
}

}  // namespace

std::string server_name(unsigned uid, const std::filesystem::path& data_dir) {
  std::string folder = std::filesystem::absolute(data_dir).lexically_normal().string();
  auto digest = crypto::sha256(crypto::view(folder));
  return "zolt-" + std::to_string(uid) + "-" + crypto::to_hex(std::span(digest).first(12));
}

std::expected<std::filesystem::path, std::string> socket_folder(const char* runtime_dir,
                                                                const std::filesystem::path& data_dir,
                                                                unsigned uid) {
  std::filesystem::path folder = data_dir;
  std::error_code ec;
  if (runtime_dir && runtime_dir[0] == '/' && std::filesystem::is_directory(runtime_dir, ec)) {
    folder = std::filesystem::path(runtime_dir) / "zolt";
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(folder.string() + ": " + std::strerror(errno));
  }
  // Opened without following a link, then judged by what was opened: nothing can be swapped in
  // between the check and the change.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(folder.string() + ": " + std::strerror(errno));
  struct stat st {};
  std::string why;
  if (::fstat(fd, &st) != 0)
    why = std::strerror(errno);
  else if (st.st_uid != uid)
    why = "owned by another user";
  else if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0)
    why = std::strerror(errno);
  ::close(fd);
  if (!why.empty()) return std::unexpected(folder.string() + ": " + why);
  return folder;
}

std::optional<std::filesystem::path> socket_path(const std::filesystem::path& folder, unsigned uid,
                                                 const std::filesystem::path& data_dir) {
  std::filesystem::path path = folder / (server_name(uid, data_dir) + ".sock");
  if (path.native().size() >= sizeof(sockaddr_un::sun_path)) return std::nullopt;
  return path;
}

std::optional<unsigned> peer_uid(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
    return std::nullopt;
  return static_cast<unsigned>(cred.uid);
}

std::optional<StartLock> StartLock::take(const std::filesystem::path& socket) {
  const std::filesystem::path file = socket.string() + ".lock";
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  int rc;
  do rc = ::flock(fd, LOCK_EX);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return StartLock(fd);
}

StartLock::~StartLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool hand_over(const std::filesystem::path& path, const Start& start, unsigned uid) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A program that stopped reading does not hold this start up for long.
  timeval limit{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && peer_uid(fd) == uid;
  if (ok) {
    const std::string bytes = encode(start);
    std::size_t sent = 0;
    while (ok && sent < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) sent += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  return ok;
}

std::string encode(const Start& start) {
  nlohmann::json j = {{"args", start.args}, {"cwd", start.cwd}};
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<Start> decode(std::string_view bytes) {
  if (bytes.size() > kMaxMessage || !valid_utf8(bytes)) return std::nullopt;
  auto parsed = jsonrec::parse_value(bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& obj = *parsed;
  auto args = obj.find("args");
  auto cwd = obj.find("cwd");
  if (args == obj.end() || cwd == obj.end() || !args->is_array() || args->size() > kMaxArgs ||
      !acceptable(*cwd))
    return std::nullopt;
  Start out;
  out.cwd = cwd->get<std::string>();
  for (const auto& a : *args) {
    if (!acceptable(a)) return std::nullopt;
    out.args.push_back(a.get<std::string>());
  }
  return out;
}

}  // namespace shell::instance
