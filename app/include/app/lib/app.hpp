// The application backend of one process: the host it runs in, the shared state, the tracked task
// threads and the platform facilities. The window shell and the development host each make one
// `App`, then a `Dispatcher` over it (dispatch.hpp).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/lib/app_state.hpp"
#include "app/lib/host.hpp"
#include "app/lib/tasks.hpp"
#include "app/lib/vault.hpp"
#include "app/push/push.hpp"
#include "app/rec/rec.hpp"
#include "app/rich/media.hpp"
#include "app/rich/pending.hpp"
#include "app/rich/platform.hpp"
#include "app/rich/stage.hpp"
#include "app/updates/check.hpp"
#include "zolt_client/net/config.hpp"

namespace app {

class App {
 public:
  // Everything but the host has a platform default; tests replace them.
  struct Options {
    // The environment the configuration is read from, anew for each command. Empty: the process's.
    std::function<zolt_client::net::Environment()> environment;
    // Desktop notifications. Empty: the freedesktop notification service.
    std::shared_ptr<Notifier> notifier;
    // Where the vault key is kept. Empty: the Secret Service.
    std::shared_ptr<vault::KeyStore> keys;
    // Whether a new session starts its background sync loop (tests that watch the server's
    // inboxes themselves turn it off).
    bool sync_loop = true;
    // The file dialogs, the clipboard and the Share UI. Empty: none of them (no window).
    std::shared_ptr<rich::Platform> platform = nullptr;
    // Told each step of a sign-out as it is done ("marked", "server", "local", "key", "done"): a
    // fault hook for tests that end the program there.
    std::function<void(std::string_view)> sign_out_step = nullptr;
  };

  explicit App(Host& host);
  App(Host& host, Options options);
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  // Shuts down first, so no task outlives the objects it uses.
  ~App();

  Host& host() { return host_; }
  AppState& state() { return *state_; }
  const std::shared_ptr<AppState>& state_handle() { return state_; }
  Tasks& tasks() { return tasks_; }
  Notifier& notifier() { return *options_.notifier; }
  vault::KeyStore& keys() { return *options_.keys; }
  const std::shared_ptr<vault::KeyStore>& keys_handle() { return options_.keys; }
  bool runs_sync_loop() const { return options_.sync_loop; }
  void sign_out_step(std::string_view step) const {
    if (options_.sign_out_step) options_.sign_out_step(step);
  }
  rich::Platform& platform() { return *options_.platform; }
  // The staged files and the shared item waiting for the page, for the process's life.
  rich::Stage& stage() { return stage_; }
  rich::PendingShare& pending_share() { return pending_share_; }
  // The media URL tokens, for the process's life.
  rich::MediaTokens& media() { return media_; }
  // The running call recording and the finished ones waiting to be saved, for the process's life.
  rec::Recordings& recordings() { return recordings_; }
  // The push registration state, for the process's life.
  push::Push& push() { return push_; }
  // The update settings and machine, loaded when the backend is built; their changes are sent as
  // "zolt://update".
  const updates::Updates& updates() const { return updates_; }
  const updates::CheckOptions& update_check_options() const { return update_check_; }
  const updates::Installer& installer() const { return installer_; }
  // How checks run and who installs a verified package (none in a .deb copy: the person installs
  // new versions with the package manager); set before the first command.
  void set_update_check_options(updates::CheckOptions options) { update_check_ = std::move(options); }
  void set_installer(updates::Installer installer) { installer_ = std::move(installer); }
  // The feed read from another update base than the build's, on the same channel (a development
  // host's test configuration only; the window shell never sets it).
  void set_update_base(std::string_view base);
  // Starts the automatic update checks (the window shell's set-up does, once).
  void start_update_checks();
  // Installs a ready update as the program exits (the window shell's last step before shutdown).
  void install_update_at_exit() { updates::install_at_exit(updates_, update_check_.public_key, installer_); }

  zolt_client::net::Environment environment() const;
  // The client configuration from the environment, read anew at each call.
  zolt_client::net::Config config() const;
  // The data folder: the host's, else $ZOLT_HOME, else the XDG data folder's "zolt". Not created here.
  std::filesystem::path data_dir();
  void emit(std::string_view event, std::string payload_json) { host_.emit(event, std::move(payload_json)); }

  // Ends every session loop and command task and waits for them. Later commands are refused.
  void shutdown();

 private:
  Host& host_;
  Options options_;
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  rich::Stage stage_;
  rich::PendingShare pending_share_;
  rich::MediaTokens media_;
  rec::Recordings recordings_;
  push::Push push_;
  updates::Updates updates_;
  updates::CheckOptions update_check_;
  updates::Installer installer_;
  Tasks tasks_;  // last: its threads are joined before the members they use go
};

}  // namespace app
