// What the backend needs of whatever hosts the page: the window shell (Qt) or the development host
// (plain HTTP for browser tests). Both implement `Host`; the backend never includes either.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace app {

// The page's event names.
inline constexpr std::string_view kEventsEvent = "zolt://events";      // JSON array of client events
inline constexpr std::string_view kNetEvent = "zolt://net";            // "online" or "offline: {}"
inline constexpr std::string_view kNotifiedEvent = "zolt://notified";  // one NotifiedEvent
// The signed-in device's database found damage and writes nothing more: {code, text}, the failure
// `status` answers from then on.
inline constexpr std::string_view kStorageEvent = "zolt://storage";

class Host {
 public:
  virtual ~Host() = default;

  // Delivers a named event with its JSON payload text to every listener of the page. Called from
  // any thread; the host hands it to its UI thread itself. A failure to deliver is ignored.
  virtual void emit(std::string_view event, std::string payload_json) = 0;

  // The application's own data folder, or none when the host cannot name one (the default: the
  // XDG data folder under the application identifier, `xdg_app_folder`).
  virtual std::optional<std::filesystem::path> app_data_folder();

  // Whether window "main" has the input focus; false without a window.
  virtual bool main_window_focused() { return false; }
  // Un-minimises, shows and focuses window "main" and asks for the user's attention.
  virtual void show_main_window() {}
  // Ends this run and starts the program anew once it has ended; false when this host cannot.
  virtual bool restart_program() { return false; }
};

// Desktop notifications. The title and body are plain text from the backend's point of view;
// an implementation that hands them to a service which reads markup escapes them first.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // `loud` asks for the default sound. The error text is what the page is told as `detail`.
  [[nodiscard]] virtual std::expected<void, std::string> notify(std::string_view title, std::string_view body,
                                                                bool loud) = 0;
};

}  // namespace app
