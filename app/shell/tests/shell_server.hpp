// The loopback test server of a real-window test.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "zolt_testserver/launcher.hpp"

namespace shell_test {

// The account the windows sign in as.
inline const std::vector<std::string> kAlice = {"--account", "alice@zolt.test:alice-password"};

// Starts the test server with `args` and puts its addresses into this process's environment,
// with the update task off; says so on standard error when it does not start.
[[nodiscard]] inline std::expected<zolt_testserver::Server, std::string> serve(
    const std::vector<std::string>& args) {
  auto server = zolt_testserver::Server::start(args);
  if (!server) {
    std::fprintf(stderr, "the test server did not start: %s\n", server.error().c_str());
    return server;
  }
  for (const auto& [k, v] : server->info().env) ::setenv(k.c_str(), v.c_str(), 1);
  ::setenv("ZOLT_UPDATES", "off", 1);
  return server;
}

}  // namespace shell_test
