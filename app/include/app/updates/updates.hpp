// Signed updates: the settings, the versions and the feed, and the one state machine every update
// activity moves. This Linux build is a copy installed from a .deb package: it announces a new
// version and the person installs it (kind `manual`); it never downloads or installs by itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/lib/config.hpp"
#include "app/updates/records.hpp"

namespace app::updates {

inline constexpr std::string_view kLogTarget = "app::updates";
// The feed's platform key of this build, fixed once.
inline constexpr std::string_view kTarget = "linux-x86_64";
inline constexpr std::string_view kArch = "x86_64";
// The package kind this copy was installed from (the feed address may name it).
inline constexpr std::string_view kBundleType = "deb";
// How this copy receives updates.
inline constexpr UpdateKind kKind = UpdateKind::manual;
// The maker's update service; the feed of a channel is "{base}/{channel}/latest.json".
inline constexpr std::string_view kUpdateBase = "https://updates.zolt.example/updates";

inline constexpr std::chrono::seconds kFirstCheck{10};
inline constexpr std::chrono::seconds kCheckInterval{21'600};

inline constexpr std::string_view kManagedReason =
    "Automatic updates are turned off on this computer (managed install).";
inline constexpr std::string_view kDevelopmentReason = "Updates are off in development builds.";

// A semantic version (SemVer 2.0.0).
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // dot-separated pre-release identifiers
  std::vector<std::string> build;  // dot-separated build metadata
  std::string text() const;        // printed back in its canonical form
};
// None for a text that is not a semantic version (no leading "v" is removed here).
std::optional<Version> parse_version(std::string_view text);
// Negative, zero or positive. SemVer precedence, then the build metadata: identifier by identifier,
// digits below letters, numbers by value (then the shorter text), others as ASCII; a prefix first.
int compare(const Version& a, const Version& b);
// Whether the feed's version is an update: greater, and on "stable" never a pre-release.
bool is_newer(const Version& feed, const Version& current, std::string_view channel);
// The text without all its leading "v" characters.
std::string_view strip_v(std::string_view text);

// Whether updates are on, and on which channel, or why they are off.
struct Decision {
  bool enabled = false;
  std::string channel;  // when enabled
  std::string reason;   // when disabled
  friend bool operator==(const Decision&, const Decision&) = default;
};
Decision decide(bool development_build, const std::optional<std::string>& updates_var,
                const std::optional<std::string>& channel_var, const FileConfig& file);

// "{base}/{channel}/latest.json"
std::string feed_url(std::string_view channel);
// Replaces the eight placeholders of a feed address (encoded forms first, then plain ones).
std::string template_feed_url(std::string url, std::string_view current_version);

// The failure of one check.
enum class ErrorKind {
  bad_feed_address,
  insecure_feed,
  no_install_folder,
  transport,
  no_release,
  bad_feed,
  no_target,
  download_status,
  bad_signature_encoding,
  bad_signature,
  unsigned_version,
  signed_version_mismatch,
  file_error,
  too_large,  // a package above the download cap
};
// What a transport failure was.
enum class Transport { other, timeout, connect, status };
struct UpdateError {
  ErrorKind kind;
  std::string text;  // the error's own text (logged; the user text for the kinds without one)
  Transport transport = Transport::other;
  std::uint16_t status = 0;  // with Transport::status
};
// The sentence the person sees for a failed check.
std::string error_text(const UpdateError& error);

// A feed address must be an absolute https URL.
[[nodiscard]] std::expected<void, UpdateError> check_feed_address(std::string_view url);

// The feed's answer.
struct FeedPlatform {
  std::string url;
  std::string signature;
};
struct UpdateFeed {
  Version version;
  std::optional<std::string> notes;
  std::optional<std::map<std::string, FeedPlatform>> platforms;
  std::optional<std::string> url;
  std::optional<std::string> signature;
};
// Reads the feed's JSON (a key given twice, a version that is not semver, a bad date: bad_feed).
[[nodiscard]] std::expected<UpdateFeed, UpdateError> read_feed(std::string_view json);

// A release as announced: what a verified package is checked against.
struct Release {
  std::string version;  // canonical text, without a leading "v"
  std::optional<std::string> notes;
  std::string url;
  std::string signature;
};
// The release for a target: its `platforms` entry (no_target when missing), else the top level.
[[nodiscard]] std::expected<Release, UpdateError> pick_release(const UpdateFeed& feed,
                                                               std::string_view target);

// The state machine and its status.
struct Pending {
  Release release;
  std::filesystem::path file;
};
struct UpdateMachine {
  std::optional<std::int64_t> checked_at;
  UpdateState state = UpdateState::idle;
  std::optional<std::string> version;  // available, downloading, ready, installing
  std::optional<std::string> notes;    // available, ready
  std::optional<std::string> reason;   // disabled, failed
  std::string current_version{kVersion};
  std::string channel = "stable";
  std::optional<std::string> hint;
  bool later = false;
  UpdateKind kind = kKind;
  std::optional<Pending> pending;
};

// Sends "zolt://update" with the status; a failure is the sender's to drop.
using Emit = std::function<void(const UpdateStatus&)>;
// Now, in unix milliseconds.
using Clock = std::function<std::int64_t()>;
std::int64_t system_now();

// The settings; copies share one machine.
class Updates {
 public:
  struct Shared {
    std::mutex mutex;
    UpdateMachine machine;
    Emit emit;
    Clock now = system_now;
  };
  std::string channel;
  std::filesystem::path download_folder;
  std::string feed_url;
  std::string target{kTarget};
  std::shared_ptr<Shared> state = std::make_shared<Shared>();

  UpdateStatus snapshot() const;
  void emit_status() const;
  // The gate of every check: true when the state moved to checking. Emits either way.
  bool begin_check() const;
  void set_up_to_date() const;
  // True when the caller goes on to download (kind self_update); else announced only.
  bool set_available(const std::string& version, std::optional<std::string> notes) const;
  void set_ready(Release release, std::filesystem::path file, const std::string& version,
                 std::optional<std::string> notes) const;
  void set_failed(std::string reason) const;
  void set_disabled(std::string reason) const;
  // Marks a ready update for installing at exit; emits and answers a fresh snapshot.
  UpdateStatus set_later() const;
  // Ready -> installing (installing again only for sideload): the version; the pending package is
  // taken out. None when nothing is ready.
  struct Taken {
    std::string version;
    std::optional<Pending> pending;
  };
  std::optional<Taken> take_ready() const;
  // A failed install: failed with "installing {} failed".
  void set_install_failed(const std::string& version) const;
  bool disabled() const;
};

// Builds the settings from the environment (ZOLT_UPDATES, ZOLT_UPDATE_CHANNEL, the XDG folders),
// update.json in the configuration folder, and removes the download folder left from before.
Updates load_settings(const Env& env, Emit emit, Clock now = system_now, bool development_build = false);

// Waits the given time; false when the program is stopping and the loop must end.
using Sleep = std::function<bool(std::chrono::seconds)>;
// The automatic checks: the first after kFirstCheck, then one every kCheckInterval after the end of
// the previous one; ends for good when it finds updates disabled before a check.
void auto_check_loop(const Updates& updates, const Sleep& sleep, const std::function<void()>& run_check);

}  // namespace app::updates
