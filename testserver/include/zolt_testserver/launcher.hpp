#pragma once
// Starts the loopback test server (testserver/serve.py) for C++ integration tests and stops it
// again: one process per `Server`, ended when the object goes.

#include <sys/types.h>

#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace zolt_testserver {

// What the server printed when it was ready (see testserver/README.md).
struct Info {
  std::string api;                           // messaging server base URL
  std::string admin;                         // admin endpoints base URL
  std::map<std::string, std::string> homes;  // home name -> home base URL
  std::map<std::string, std::string> env;    // ZOLT_API and ZOLT_HOME_{NAME} for a client
  nlohmann::json raw;                        // the whole line: home keys, witnesses, accounts
};

class Server {
 public:
  // `args` are the server's command-line options, e.g. {"--account", "alice@zolt.test:pw"}.
  [[nodiscard]] static std::expected<Server, std::string> start(const std::vector<std::string>& args = {});

  Server(Server&& other) noexcept;
  Server& operator=(Server&& other) noexcept;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  const Info& info() const { return info_; }
  // Ends the server and waits for it; does nothing the second time.
  void stop();
  // The server's process, to hold it still (SIGSTOP) as a server that stopped answering.
  pid_t pid() const { return pid_; }

 private:
  Server(pid_t pid, Info info) : pid_(pid), info_(std::move(info)) {}

  pid_t pid_ = -1;
  Info info_;
};

}  // namespace zolt_testserver
