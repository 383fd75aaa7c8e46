#include "shell/instance.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "shell/permissions.hpp"

namespace shell {
namespace {

TEST(SecondStart, RoundTrip) {
  instance::Start s{{"/usr/bin/zolt", "--flag", "/home/a/file name.txt", "file:///tmp/x%20y"}, "/home/a"};
  auto back = instance::decode(instance::encode(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->args, s.args);
  EXPECT_EQ(back->cwd, s.cwd);
}

TEST(SecondStart, InvalidUtf8IsReplacedBySender) {
  auto back = instance::decode(instance::encode({{"zolt", std::string("bad\xff")}, "/"}));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->args[1], "bad\xEF\xBF\xBD");
}

TEST(SecondStart, HostileInputDeliversNothing) {
  std::string many = R"({"cwd":"/","args":[)";
  for (std::size_t i = 0; i <= instance::kMaxArgs; ++i) many += std::string(i ? "," : "") + "\"a\"";
  many += "]}";
  const std::pair<const char*, std::string> cases[] = {
      {"not JSON", "args"},
      {"not an object", R"(["zolt"])"},
      {"args missing", R"({"cwd":"/"})"},
      {"cwd missing", R"({"args":[]})"},
      {"an argument not text", R"({"args":["zolt",1],"cwd":"/"})"},
      {"args not a list", R"({"args":"zolt","cwd":"/"})"},
      {"invalid UTF-8", std::string(R"({"args":["zolt","a)") + "\xC0\xAF" + R"("],"cwd":"/"})"},
      {"NUL inside", R"({"args":["zolt","a\u0000b"],"cwd":"/"})"},
      {"escaped lone surrogate", R"({"args":["zolt","\ud800"],"cwd":"/"})"},
      {"too many arguments", many},
      {"one argument too long",
       R"({"args":[")" + std::string(instance::kMaxArg + 1, 'x') + R"("],"cwd":"/"})"},
      {"too large", std::string(instance::kMaxMessage + 1, ' ')},
  };
  for (const auto& [name, bytes] : cases) EXPECT_FALSE(instance::decode(bytes)) << name;
}

TEST(SecondStart, ServerNamePerUserAndFolder) {
  auto a = instance::server_name(1000, "/home/a/.local/share/x");
  EXPECT_EQ(a, instance::server_name(1000, "/home/a/.local/share/./x"));
  EXPECT_NE(a, instance::server_name(1001, "/home/a/.local/share/x"));
  EXPECT_NE(a, instance::server_name(1000, "/home/a/.local/share/y"));
  EXPECT_LT(a.size(), 100u);  // well inside a local socket name
}

namespace fs = std::filesystem;

// A fresh folder under the temporary one, removed afterwards.
struct Scratch {
  fs::path root = fs::temp_directory_path() / ("zolt-instance-" + std::to_string(::getpid()));
  Scratch() {
    fs::remove_all(root);
    fs::create_directories(root);
  }
  ~Scratch() { fs::remove_all(root); }
};

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(SecondStart, SocketFolderOnlyThisUserCanReach) {
  Scratch s;
  const unsigned me = ::getuid();
  const fs::path data = s.root / "data";
  fs::create_directories(data);
  auto run = s.root / "run";
  fs::create_directories(run);

  auto folder = instance::socket_folder(run.c_str(), data, me);
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, run / "zolt");
  EXPECT_EQ(mode_of(*folder), 0700u);

  // A folder of this user's that others may enter is closed; without a runtime folder (or with
  // a relative one) the data folder holds the socket.
  ::chmod(folder->c_str(), 0755);
  ASSERT_TRUE(instance::socket_folder(run.c_str(), data, me));
  EXPECT_EQ(mode_of(run / "zolt"), 0700u);
  EXPECT_EQ(instance::socket_folder(nullptr, data, me).value_or(""), data);
  EXPECT_EQ(instance::socket_folder("relative", data, me).value_or(""), data);
  EXPECT_EQ(instance::socket_folder((s.root / "gone").c_str(), data, me).value_or(""), data);

  // Refused: a link in the folder's place, and a folder of someone else.
  const fs::path other = s.root / "other";
  fs::create_directories(other / "zolt");
  fs::create_directories(s.root / "linked");
  fs::create_symlink(other / "zolt", s.root / "linked" / "zolt");
  EXPECT_FALSE(instance::socket_folder((s.root / "linked").c_str(), data, me));
  EXPECT_FALSE(instance::socket_folder(other.c_str(), data, me + 1)) << "owned by another user";

  EXPECT_EQ(instance::socket_path(*folder, me, data).parent_path(), *folder);
}

// Two paths of one folder (one through a link) name one server, also where the data folder holds
// the socket itself.
TEST(SecondStart, APathThroughALinkNamesTheSameServer) {
  Scratch s;
  const fs::path data = s.root / "data";
  fs::create_directories(data);
  fs::create_directories(s.root / "links");
  fs::create_symlink(data, s.root / "links" / "data");
  const fs::path linked = s.root / "links" / "data";
  EXPECT_EQ(instance::server_name(7, linked), instance::server_name(7, data));
  EXPECT_EQ(instance::server_name(7, linked / ".." / "data" / "."), instance::server_name(7, data));
  auto folder = instance::socket_folder(nullptr, linked, ::getuid());
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, fs::canonical(data));
  EXPECT_EQ(instance::socket_path(*folder, 7, linked), instance::socket_path(*folder, 7, data));
}

// A folder path of 150 bytes: the socket's path is past what a local socket address holds, and a
// second start still reaches the first, with the runtime folder that deep and with none (the data
// folder holding the socket); a path that fits is its own address.
TEST(SecondStart, ASocketInADeepFolderIsStillReached) {
  Scratch s;
  const fs::path deep = s.root / std::string(150 - s.root.native().size() - 1, 'd');
  ASSERT_EQ(deep.native().size(), 150u);
  fs::create_directories(deep);
  const fs::path shallow = s.root / "run";
  fs::create_directories(shallow);
  const fs::path data = s.root / "data";
  fs::create_directories(data);
  struct Case {
    const char* name;
    const char* runtime;
    fs::path data;
  } cases[] = {
      {"a deep runtime folder", deep.c_str(), data},
      {"no runtime folder, a deep data folder", nullptr, deep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto folder = instance::socket_folder(c.runtime, c.data, ::getuid());
    ASSERT_TRUE(folder) << folder.error();
    const fs::path path = instance::socket_path(*folder, ::getuid(), c.data);
    ASSERT_GT(path.native().size(), sizeof(sockaddr_un::sun_path));
    auto first = instance::Address::of(path);
    ASSERT_TRUE(first) << first.error();
    EXPECT_LT(first->text().size(), sizeof(sockaddr_un::sun_path));
    auto server = instance::listen(*first);
    ASSERT_TRUE(server) << server.error();
    EXPECT_TRUE(fs::is_socket(path)) << "the socket is where its path says";
    EXPECT_EQ(mode_of(path), 0600u);
    // A second start, in a process of its own, finds it by the same path.
    const pid_t pid = ::fork();
    if (pid == 0) {
      auto second = instance::Address::of(instance::socket_path(*folder, ::getuid(), c.data));
      ::_exit(second && instance::hand_over(*second, {{"zolt", "--from-afar"}, "/"}, ::getuid()) ? 0 : 1);
    }
    const int peer = ::accept(*server, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    std::string got;
    char buf[256];
    for (ssize_t n; (n = ::read(peer, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(peer);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    auto start = instance::decode(got);
    ASSERT_TRUE(start);
    EXPECT_EQ(start->args, (std::vector<std::string>{"zolt", "--from-afar"}));
    // A later run listens in place of the socket this one leaves behind.
    ::close(*server);
    auto again = instance::listen(*first);
    ASSERT_TRUE(again) << again.error();
    ::close(*again);
  }
  auto near = instance::Address::of(shallow / "x.sock");
  ASSERT_TRUE(near);
  EXPECT_EQ(near->text(), (shallow / "x.sock").string());
}

// Forks a process that takes the user id of "nobody" and runs `body`; its exit status.
template <class F>
int as_nobody(F body) {
  const passwd* pw = ::getpwnam("nobody");
  if (!pw) return -1;
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(90);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 91;
}

int connect_to(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int listen_at(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(SecondStart, AnotherUserNeitherReachesNorTakesTheSocket) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  if (!::getpwnam("nobody")) GTEST_SKIP() << "no user nobody";
  Scratch s;
  ::chmod(s.root.c_str(), 0755);
  const fs::path data = s.root / "data";
  fs::create_directories(data);
  const fs::path run = s.root / "run";
  fs::create_directories(run);
  ::chmod(run.c_str(), 0777);  // a runtime folder anyone may write to: the socket's own folder holds
  const auto folder = instance::socket_folder(run.c_str(), data, ::getuid());
  ASSERT_TRUE(folder) << folder.error();
  const fs::path path = instance::socket_path(*folder, ::getuid(), data);

  // Before the program listens: another user cannot put a socket in its place.
  EXPECT_EQ(as_nobody([&] { return listen_at(path) >= 0 ? 0 : 1; }), 1);
  EXPECT_FALSE(fs::exists(path));

  const int server = listen_at(path);
  ASSERT_GE(server, 0);
  // While it listens: another user cannot connect.
  EXPECT_EQ(as_nobody([&] { return connect_to(path) >= 0 ? 0 : 1; }), 1);

  // Where another user does get a connection through (a socket in a folder open to all), the
  // peer's user id tells them apart.
  const fs::path open = run / "open.sock";
  const int exposed = listen_at(open);
  ASSERT_GE(exposed, 0);
  ::chmod(open.c_str(), 0777);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const passwd* pw = ::getpwnam("nobody");
    if (::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) ::_exit(90);
    const int fd = connect_to(open);
    if (fd < 0) ::_exit(1);
    char c;
    (void)!::read(fd, &c, 1);  // until the other side closes
    ::_exit(0);
  }
  const int peer = ::accept(exposed, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  EXPECT_EQ(instance::peer_uid(peer), static_cast<unsigned>(::getpwnam("nobody")->pw_uid));
  ::close(peer);
  ::waitpid(pid, nullptr, 0);
  const int mine = connect_to(path);
  ASSERT_GE(mine, 0);
  const int accepted = ::accept(server, nullptr, nullptr);
  EXPECT_EQ(instance::peer_uid(accepted), ::getuid());
  EXPECT_EQ(instance::peer_uid(-1), std::nullopt);
  for (int fd : {mine, accepted, server, exposed}) ::close(fd);
}

TEST(SecondStart, OneStartAtATimeDecides) {
  Scratch s;
  const fs::path socket = s.root / "x.sock";
  // Another process, forked before the lock is taken so that it holds none of it, waits for it.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    char c;
    if (::read(go[0], &c, 1) != 1) ::_exit(2);
    auto second = instance::StartLock::take(socket);
    ::_exit(second ? 0 : 1);
  }
  auto first = instance::StartLock::take(socket);
  ASSERT_TRUE(first);
  EXPECT_EQ(mode_of(s.root / "x.sock.lock"), 0600u);
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  ::usleep(200 * 1000);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "still waiting";
  first.reset();
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Permissions, Table) {
  using enum Permission;
  for (auto kind : {microphone, camera}) EXPECT_EQ(decide_permission(kind), Decision::allow);
  // The screen only after the person's yes to the shell's own question.
  EXPECT_EQ(decide_permission(screen_capture), Decision::ask);
  for (auto kind : {geolocation, notifications, sensors, clipboard_read, downloads, file_access, autoplay,
                    local_fonts, midi_sysex, window_management, unknown})
    EXPECT_EQ(decide_permission(kind), Decision::engine_default);
}

TEST(Permissions, MicrophoneAndCameraOnlyForTheOwnPage) {
  using enum Permission;
  for (auto kind : {microphone, camera}) {
    EXPECT_EQ(decide_permission(kind, true), Decision::allow);
    EXPECT_EQ(decide_permission(kind, false), Decision::deny);
  }
  EXPECT_EQ(decide_permission(geolocation, false), Decision::engine_default);
  EXPECT_EQ(decide_permission(screen_capture, true), Decision::ask);
  EXPECT_EQ(decide_permission(screen_capture, false), Decision::deny);
}

}  // namespace
}  // namespace shell
