/*
 * Lets a later start find the running program through a local socket and pass its arguments to it.
 * server_name, socket_folder and socket_path settle where the socket lies, and Address turns that
 * path into one the socket calls accept. With StartLock held, hand_over has to be tried first and
 * listen called only after it failed, because listen removes whatever socket file is there. On the
 * listening side, peer_uid tells who connected and decode checks the text that encode made.
 */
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

// The NUL test is needed beside the UTF-8 one: a JSON escape can put a NUL into a text, and NUL is
// valid UTF-8.
bool acceptable(const nlohmann::json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s.size() <= kMaxArg && valid_utf8(s) && s.find('\0') == std::string::npos;
}

// The folder itself: its links resolved where it is there, else its absolute form.
std::filesystem::path resolved(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::path real = std::filesystem::weakly_canonical(folder, ec);
  if (ec || real.empty()) return std::filesystem::absolute(folder, ec).lexically_normal();
  return real;
}

}  // namespace

std::string server_name(unsigned uid, const std::filesystem::path& data_dir) {
  const std::string folder = resolved(data_dir).string();
  auto digest = crypto::sha256(crypto::view(folder));
  // Twelve digest bytes make 24 hex digits, so user 1000 gets a name of 34 characters, which
  // leaves ample room in the short form built by Address::of.
  return "zolt-" + std::to_string(uid) + "-" + crypto::to_hex(std::span(digest).first(12));
}

std::expected<std::filesystem::path, std::string> socket_folder(const char* runtime_dir,
                                                                const std::filesystem::path& data_dir,
                                                                unsigned uid) {
  std::filesystem::path folder = resolved(data_dir);
  std::error_code ec;
  if (runtime_dir && runtime_dir[0] == '/' && std::filesystem::is_directory(runtime_dir, ec)) {
    // Only this folder is made here, and one that exists already is left to the checks below. A
    // data folder that is missing fails at the open.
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
  // The reason is kept in why so that the descriptor is closed on every outcome. The last
  // condition also makes the change, once the owner is known to be uid: a mode of 0755 has bits in
  // 077 and becomes 0700.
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

std::filesystem::path socket_path(const std::filesystem::path& folder, unsigned uid,
                                  const std::filesystem::path& data_dir) {
  return folder / (server_name(uid, data_dir) + ".sock");
}

std::expected<Address, std::string> Address::of(const std::filesystem::path& socket) {
  if (socket.native().size() < sizeof(sockaddr_un::sun_path)) return Address(socket.string(), -1);
  // Too long for an address: the folder, opened here, stands for its path.
  const std::filesystem::path folder = socket.parent_path();
  const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(folder.string() + ": " + std::strerror(errno));
  const std::string through = "/proc/self/fd/" + std::to_string(fd);
  std::string text = through + "/" + socket.filename().string();
  struct stat reached {};
  struct stat opened {};
  // Compares the folder reached through /proc with the one opened, by inode and device, so the
  // short form is used only where /proc is there and leads to the same folder.
  if (text.size() >= sizeof(sockaddr_un::sun_path) || ::stat(through.c_str(), &reached) != 0 ||
      ::fstat(fd, &opened) != 0 || reached.st_ino != opened.st_ino || reached.st_dev != opened.st_dev) {
    ::close(fd);
    return std::unexpected("the socket's path is too long: " + socket.string());
  }
  return Address(std::move(text), fd);
}

Address::~Address() {
  // The short form in text_ names this descriptor, so the Address must live until bind or connect
  // is done with it. A moved-from object holds -1 and closes nothing.
  if (folder_ >= 0) ::close(folder_);
}

namespace {

bool to_address(const Address& address, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  if (address.text().size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, address.text().data(), address.text().size());
  return true;
}

}  // namespace

std::expected<int, std::string> listen(const Address& address) {
  sockaddr_un addr{};
  if (!to_address(address, addr)) return std::unexpected("the socket's path is too long");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  // Nobody answered there: a socket still there was left by a run that ended without closing it.
  ::unlink(addr.sun_path);
  // The mode is set before ::listen, so nobody can connect while the file still has the mode that
  // bind gave it.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(addr.sun_path, 0600) != 0 || ::listen(fd, 16) != 0) {
    // Built before close, which may change errno.
    const std::string why = address.text() + ": " + std::strerror(errno);
    ::close(fd);
    return std::unexpected(why);
  }
  return fd;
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
  // Closing the descriptor releases the lock; the lock file itself stays for later starts to lock.
  if (fd_ >= 0) ::close(fd_);
}

bool hand_over(const Address& address, const Start& start, unsigned uid) {
  sockaddr_un addr{};
  if (!to_address(address, addr)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A program that stopped reading does not hold this start up for long.
  timeval limit{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  // The listener's user is compared before a byte is sent; an unknown user is none, which equals
  // no uid.
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && peer_uid(fd) == uid;
  if (ok) {
    const std::string bytes = encode(start);
    std::size_t sent = 0;
    while (ok && sent < bytes.size()) {
      // May take only part, so the loop goes on from sent. MSG_NOSIGNAL turns a closed peer into
      // an error instead of a SIGPIPE that would end the process; a timeout also ends the loop
      // with false.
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
  // Without the replace handler, dump throws on text that is not UTF-8, which arguments and folder
  // names can hold.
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
    // One unacceptable argument refuses the whole hand-over, rather than passing on a list with a
    // gap.
    if (!acceptable(a)) return std::nullopt;
    out.args.push_back(a.get<std::string>());
  }
  return out;
}

}  // namespace shell::instance
