// Call recordings on this device: the one running recording of the process (its slot), the
// finished recordings waiting to be saved, the media types they may have, and the files they live
// in ("{token}.part" in the folder "recordings" of the data folder). Every participant is told
// before any file exists; the media is sealed as it arrives (zolt_client::recording), and only a
// save turns a recording into an ordinary file.
//
// Locks: the slot's mutex and the finished table's mutex are each held only for in-memory steps
// and the sealing of one chunk, never both at once, never with the client-state lock and never
// across a notice or a dialog.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/lib/app_state.hpp"
#include "app/lib/dispatch.hpp"
#include "crypto/bytes.hpp"
#include "zolt_client/base/error.hpp"
#include "zolt_client/recording/recording.hpp"
#include "zolt_client/records/payload/events.hpp"

namespace app {
class App;
}

namespace app::rec {

inline constexpr std::uint64_t kLargestChunk = std::uint64_t{8} << 20;
inline constexpr std::uint64_t kFreeNeeded = std::uint64_t{1} << 30;
// The free space is asked again once more chunk bytes than this came since the last time.
inline constexpr std::uint64_t kCheckAfter = (std::uint64_t{64} << 20) - 1;
inline constexpr std::string_view kTokenHeader = "x-rec-token";
inline constexpr std::string_view kNoSuchRecording = "no such recording";

// A media type the recordings accept, in its canonical form, and the saved file's extension.
struct MediaType {
  std::string mime;
  std::string extension;
  friend bool operator==(const MediaType&, const MediaType&) = default;
};
// The type cut at its first ";", trimmed and in lower case, looked up among video/webm, audio/webm,
// video/mp4, audio/mp4 and audio/ogg.
std::optional<MediaType> extension_for_mime(std::string_view mime);

// Bytes available to this user on the volume holding `dir`, or the system's text.
[[nodiscard]] std::expected<std::uint64_t, std::string> free_space(const std::filesystem::path& dir);

// What recordings need of calls, wired by whoever owns the calls table.
struct CallHooks {
  // Tells the call's participants that this device starts (`on`) or stops recording: the events
  // to show, or why nobody was told.
  std::function<std::expected<std::vector<zolt_client::ClientEvent>, zolt_client::Error>(
      Session&, std::string_view call, bool on)>
      announce;
  // Whether this device's calls table holds the call in a state other than ended (takes the
  // client-state lock itself).
  std::function<bool(Session&, std::string_view call)> live;
};
// Without a calls table every call is unknown: nothing is announced, so nothing is recorded.
CallHooks no_calls();

struct ActiveRecording {
  std::string token;
  zolt_client::recording::RecordingWriter writer;
  std::string call;
  std::string mime;
};

struct FinishedRecording {
  zolt_client::recording::SealedRecording sealed;
  std::string mime;
};

// The answer of a start.
struct RecStart {
  std::string token;
  std::string mime;
  std::vector<zolt_client::ClientEvent> events;
  std::string json() const;
};

// The process's recordings.
class Recordings {
 public:
  using FreeSpace = std::function<std::expected<std::uint64_t, std::string>(const std::filesystem::path&)>;

  Recordings();

  void set_calls(CallHooks hooks);
  void set_free_space(FreeSpace query);

  // The commands' bodies. `dir` is the recordings folder; `emit` hands events to the page.
  using Emit = std::function<void(const std::vector<zolt_client::ClientEvent>&)>;
  [[nodiscard]] std::expected<RecStart, std::string> start(std::optional<Session> session,
                                                           std::string_view call, std::string_view mime,
                                                           const std::filesystem::path& dir,
                                                           const Emit& emit);
  // No request at all (the page sent a JSON argument object): "recording chunks are sent as raw bytes".
  [[nodiscard]] std::expected<void, std::string> push_chunk(const RawRequest* request,
                                                            const std::filesystem::path& dir);
  [[nodiscard]] std::expected<std::uint64_t, std::string> finish(std::optional<Session> session,
                                                                 std::string_view token, const Emit& emit);
  void cancel(std::optional<Session> session, std::string_view token, const Emit& emit);

  // The finished recording under `token`, taken out of the table (none: not there).
  std::optional<FinishedRecording> take_finished(std::string_view token);
  // Puts a finished recording back under its token (one already there is dropped).
  void put_back(std::string token, FinishedRecording recording);

  // For tests: the running recording's token, and the finished tokens.
  std::optional<std::string> active_token();
  std::vector<std::string> finished_tokens();

 private:
  CallHooks calls_;
  FreeSpace free_space_;
  std::mutex slot_mutex_;
  std::optional<ActiveRecording> active_;  // under slot_mutex_
  std::uint64_t unchecked_ = 0;            // under slot_mutex_
  std::mutex finished_mutex_;
  std::map<std::string, FinishedRecording, std::less<>> finished_;  // under finished_mutex_
};

// The recordings folder: "recordings" in the data folder.
std::filesystem::path recordings_dir(App& app);
// Start-up: the files of recordings an earlier run left behind are deleted.
void clean_recordings(App& app);

// The save's suggested file name: `name` without trailing ".{ext}" repetitions, cleaned, then
// ".{ext}".
std::string suggested_name(std::string_view name, std::string_view extension);
// "Video" for a video type, else "Audio".
std::string kind_label(std::string_view mime);

// Decrypts the recording into `target` through a new file beside it, renamed over `target` only
// once every byte is written and on disk: a failure leaves a file already there as it was.
[[nodiscard]] std::expected<void, std::string> write_recording(
    const zolt_client::recording::SealedRecording& sealed, const std::filesystem::path& target);

}  // namespace app::rec
