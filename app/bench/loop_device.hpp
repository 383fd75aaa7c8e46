// A device of the benchmarks signed in over the loopback test server, with the program's own sync
// loop, its commands waited for.
#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/lib/app.hpp"
#include "app/lib/dispatch.hpp"
#include "bench_support.hpp"
#include "nlohmann/json.hpp"
#include "zolt_testserver/launcher.hpp"

namespace app_bench {

struct LoopDevice {
  LoopDevice(const zolt_testserver::Info& info, std::filesystem::path data, const std::string& user,
             const std::string& label = "Desk")
      : host(std::move(data)) {
    zolt_client::net::Environment env(info.env.begin(), info.env.end());
    app::App::Options options;
    options.environment = [env] { return env; };
    options.keys = std::make_shared<MemoryKeys>();
    options.notifier = std::make_shared<NoNotifications>();
    options.sync_loop = true;
    backend = std::make_unique<app::App>(host, std::move(options));
    dispatcher = std::make_unique<app::Dispatcher>(*backend);
    auto a = ask("sign_in",
                 {{"home", "zolt.test"}, {"username", user}, {"password", user + "-pw"}, {"label", label}});
    if (a.is_discarded()) throw std::runtime_error("sign-in of " + user + " failed");
  }
  ~LoopDevice() { backend->shutdown(); }
  // The answer, or a discarded value when the command failed (`last_error` says why).
  nlohmann::json ask(std::string_view name, const nlohmann::json& args = nlohmann::json::object()) {
    auto a = call(*dispatcher, name, args.dump());
    if (!a) {
      last_error = a.error().text();
      return nlohmann::json(nlohmann::json::value_t::discarded);
    }
    return nlohmann::json::parse(*a);
  }
  QuietHost host;
  std::unique_ptr<app::App> backend;
  std::unique_ptr<app::Dispatcher> dispatcher;
  std::string last_error;
};

}  // namespace app_bench
