/*
 * Runs the Python test server as a child process and learns its addresses from one line of JSON on
 * its standard output. Server::start makes a pipe, spawns the child, reads the line and parses it,
 * and only then builds a Server that owns the process. A failure before that point ends any child
 * already started and comes back as a text. From then on the pid marks ownership: moving hands it
 * over and leaves -1 behind.
 */
#include "zolt_testserver/launcher.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace zolt_testserver {
namespace {

constexpr int kStartTimeoutMs = 20000;

// Reads the first line the server writes, waiting at most the start time-out.
std::expected<std::string, std::string> read_line(int fd) {
  std::string line;
  char c = 0;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, kStartTimeoutMs);
    if (ready == 0) return std::unexpected("test server did not get ready in time");
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string("poll: ") + std::strerror(errno));
    }
    // One byte at a time, so reading stops exactly at the newline. A result of 0 means the child
    // closed its output.
    const ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected("test server ended before it was ready");
    if (c == '\n') return line;
    line += c;
  }
}

std::expected<Info, std::string> parse_info(const std::string& line) {
  Info info;
  // With exceptions turned off, bad JSON gives a discarded value, which fails the is_object test
  // below.
  info.raw = nlohmann::json::parse(line, nullptr, false);
  if (!info.raw.is_object() || !info.raw.contains("api") || !info.raw["api"].is_string()) {
    return std::unexpected("test server printed no usable ready line");
  }
  info.api = info.raw["api"].get<std::string>();
  info.admin = info.raw.value("admin", std::string());
  // A missing key leaves the map empty, and entries that are not strings are passed over.
  const auto strings = [&](const char* key, std::map<std::string, std::string>& out) {
    const auto found = info.raw.find(key);
    if (found == info.raw.end() || !found->is_object()) return;
    for (const auto& [name, value] : found->items()) {
      if (value.is_string()) out[name] = value.get<std::string>();
    }
  };
  strings("homes", info.homes);
  strings("env", info.env);
  return info;
}

// Asks the child to stop, then blocks until it has been reaped; without the wait it would stay as
// a zombie.
void end(pid_t pid) {
  kill(pid, SIGTERM);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::expected<Server, std::string> Server::start(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));

  // The server ends by itself should this process die without stopping it.
  std::vector<std::string> words = {"/usr/bin/python3", std::string(ZOLT_TESTSERVER_DIR) + "/serve.py",
                                    "--exit-with-parent"};
  words.insert(words.end(), args.begin(), args.end());
  // These pointers reach into the strings of words, so words must not change until the spawn is
  // done.
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While this process held the write end, a child that died early would never show as end of
  // file.
  close(fds[1]);
  // posix_spawn returns the error number itself, so rc is used and not errno.
  if (rc != 0) {
    close(fds[0]);
    return std::unexpected(std::string("cannot start the test server: ") + std::strerror(rc));
  }

  auto line = read_line(fds[0]);
  close(fds[0]);  // the server prints nothing after its ready line
  if (!line) {
    // No Server owns the child yet, so it has to be ended here.
    end(pid);
    return std::unexpected(line.error());
  }
  auto info = parse_info(*line);
  if (!info) {
    end(pid);
    return std::unexpected(info.error());
  }
  return Server(pid, std::move(*info));
}

Server::Server(Server&& other) noexcept : pid_(other.pid_), info_(std::move(other.info_)) {
  other.pid_ = -1;
}

Server& Server::operator=(Server&& other) noexcept {
  if (this != &other) {
    // Ends the process held so far before its pid is overwritten.
    stop();
    pid_ = other.pid_;
    info_ = std::move(other.info_);
    other.pid_ = -1;
  }
  return *this;
}

Server::~Server() {
  stop();
}

void Server::stop() {
  // The test matters because kill with -1 would signal every process this one may signal.
  if (pid_ > 0) end(pid_);
  pid_ = -1;
}

}  // namespace zolt_testserver
