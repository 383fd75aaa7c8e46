/*
 * Runs call recordings from the first chunk to the saved file. One recording at a time sits in the
 * active slot: start fills it, push_chunk appends to its writer, and finish seals it and moves it
 * to the finished map under the same token, from where a save or a cancel takes it. The slot and
 * the map have a mutex each, and no method holds both. The call hooks run with neither held, so
 * state read before a hook may have changed after it.
 */
#include "app/rec/rec.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "app/lib/app.hpp"
#include "zolt_client/attachments/clean.hpp"
#include "zolt_client/base/folders.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_client/state/helpers.hpp"

namespace app::rec {

namespace fs = std::filesystem;
namespace recording = zolt_client::recording;

namespace {

constexpr std::string_view kTarget = "app::rec";

std::string_view trim_ws(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The shift turns bytes into whole GiB, rounding down: 3 << 30 bytes reads as "3 GiB".
std::string too_little_space() {
  return "less than " + std::to_string(kFreeNeeded >> 30) + " GiB is free on this device";
}

// A header value counts only when it is visible ASCII and tabs.
std::string header_token(const RawRequest& request) {
  // The first header of that exact name decides. A value with other characters gives the same
  // empty token as a missing header.
  for (const auto& [name, value] : request.headers) {
    if (name != kTokenHeader) continue;
    const bool plain = std::all_of(value.begin(), value.end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return u == '\t' || (u >= 0x20 && u <= 0x7E);
    });
    return plain ? value : std::string();
  }
  return {};
}

std::string errno_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

}  // namespace

std::optional<MediaType> extension_for_mime(std::string_view mime) {
  // Parameters are cut off before the lookup: " Video/WebM; codecs=vp9" becomes "video/webm" and
  // gives the extension "webm". Without a semicolon find returns npos and substr keeps the whole
  // text.
  std::string_view base = mime.substr(0, mime.find(';'));
  std::string key(trim_ws(base));
  std::transform(key.begin(), key.end(), key.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"video/webm", "webm"}, {"audio/webm", "weba"}, {"video/mp4", "mp4"},
      {"audio/mp4", "m4a"},   {"audio/ogg", "ogg"},
  };
  for (const auto& [type, ext] : kTable)
    if (key == type) return MediaType{std::string(type), std::string(ext)};
  return std::nullopt;
}

std::expected<std::uint64_t, std::string> free_space(const fs::path& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return std::unexpected(errno_text(errno));
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
  // 4096 bytes make 4096000. Both are widened first so that the product is computed in 64 bits.
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

// The hooks in force until set_calls: announce fails, so start refuses every recording.
CallHooks no_calls() {
  CallHooks h;
  h.announce = [](Session&, std::string_view,
                  bool) -> std::expected<std::vector<zolt_client::ClientEvent>, zolt_client::Error> {
    return std::unexpected(zolt_client::Error::not_found());
  };
  h.live = [](Session&, std::string_view) { return false; };
  return h;
}

std::string RecStart::json() const {
  // In the record's field order (a JSON object of the toolkit would sort its keys).
  return "{\"token\":" + nlohmann::json(token).dump() + ",\"mime\":" + nlohmann::json(mime).dump() +
         ",\"events\":" + zolt_client::events_json(events) + "}";
}

Recordings::Recordings() : calls_(no_calls()), free_space_(&free_space) {}

// Takes no lock, and neither do the readers of calls_, so the hooks must be set before recordings
// can run.
void Recordings::set_calls(CallHooks hooks) {
  calls_ = std::move(hooks);
}

void Recordings::set_free_space(FreeSpace query) {
  free_space_ = std::move(query);
}

std::expected<RecStart, std::string> Recordings::start(std::optional<Session> session, std::string_view call,
                                                       std::string_view mime, const fs::path& dir,
                                                       const Emit& emit) {
  if (!session) return std::unexpected(std::string(kNotSignedIn));
  auto type = extension_for_mime(mime);
  if (!type) return std::unexpected("ZOLT can't store recordings of type " + std::string(mime));

  std::optional<std::string> running;
  {
    std::lock_guard lock(slot_mutex_);
    if (active_) running = active_->call;
  }
  if (running) {
    if (calls_.live(*session, *running))
      return std::unexpected(std::string("a recording is already running"));
    // Its call ended or is gone: the stale recording goes, without a notice.
    std::optional<ActiveRecording> stale;
    {
      std::lock_guard lock(slot_mutex_);
      stale.swap(active_);
    }
    if (stale) recording::discard(std::move(stale->writer));
  }

  std::error_code ec;
  zolt_client::make_private_folders(dir, ec);
  if (ec) return std::unexpected(ec.message());
  // Checked before the announcement, so a start refused for lack of space tells the call nothing.
  auto free = free_space_(dir);
  if (!free) return std::unexpected(std::move(free.error()));
  if (*free < kFreeNeeded) return std::unexpected("Can't record: " + too_little_space());

  // The call is told before any file is created; if that fails, nothing is recorded.
  auto events = calls_.announce(*session, call, true);
  if (!events) return std::unexpected(std::move(events.error()).to_text());

  // Takes the announcement back when a later step fails. Its own failure is dropped, since the
  // caller gets the reason of the failed step.
  auto stop_notice = [&] {
    if (auto stopped = calls_.announce(*session, call, false); stopped) emit(*stopped);
  };
  const std::string token = zolt_client::random_hex(16);
  auto writer = recording::create_default(recording::part_path(dir, token));
  if (!writer) {
    stop_notice();
    return std::unexpected(std::move(writer.error()).to_text());
  }
  {
    // The slot is checked again because the steps above ran unlocked and another start may have
    // filled it. The lock is released before the discard and the notice, which need no slot.
    std::unique_lock lock(slot_mutex_);
    if (active_) {
      lock.unlock();
      recording::discard(std::move(*writer));
      stop_notice();
      return std::unexpected(std::string("a recording is already running"));
    }
    active_.emplace(ActiveRecording{token, std::move(*writer), std::string(call), type->mime});
    unchecked_ = 0;
  }
  emit(*events);
  return RecStart{token, type->mime, std::move(*events)};
}

std::expected<void, std::string> Recordings::push_chunk(const RawRequest* request, const fs::path& dir) {
  if (!request) return std::unexpected(std::string("recording chunks are sent as raw bytes"));
  const std::string token = header_token(*request);
  const std::string_view body = request->body;
  if (body.size() > kLargestChunk)
    return std::unexpected("recording chunk larger than " + std::to_string(kLargestChunk >> 20) + " MiB");
  // Held through the append, so finish and cancel can't take the writer away in the middle of a
  // chunk.
  std::lock_guard lock(slot_mutex_);
  if (!active_ || active_->token != token) return std::unexpected(std::string(kNoSuchRecording));
  // Space is queried once per stretch of more than kCheckAfter bytes, not for each chunk. If the
  // query itself fails, recording goes on.
  unchecked_ += body.size();
  if (unchecked_ > kCheckAfter) {
    unchecked_ = 0;
    if (auto free = free_space_(dir); free && *free < kFreeNeeded)
      return std::unexpected("Recording stopped: " + too_little_space());
  }
  // A failed append leaves the recording in the slot; the caller still has to finish or cancel it.
  auto appended = recording::append(
      active_->writer, crypto::ByteView(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  if (!appended) return std::unexpected("Recording stopped: " + appended.error().to_string());
  return {};
}

std::expected<std::uint64_t, std::string> Recordings::finish(std::optional<Session> session,
                                                             std::string_view token, const Emit& emit) {
  if (!session) return std::unexpected(std::string(kNotSignedIn));
  std::optional<ActiveRecording> taken;
  {
    std::lock_guard lock(slot_mutex_);
    if (!active_ || active_->token != token) return std::unexpected(std::string(kNoSuchRecording));
    // Emptying the slot first means that later chunks and a second finish are refused while the
    // notice and the sealing run.
    taken.swap(active_);
  }
  // A stop notice that fails is only logged, so that the recording is still sealed and kept.
  if (auto stopped = calls_.announce(*session, taken->call, false); stopped)
    emit(*stopped);
  else
    zolt_client::log::warn(kTarget, "call: recording stop notice: " + stopped.error().to_string());
  auto sealed = recording::finish(std::move(taken->writer));
  // On this path the recording is already out of the slot and never reaches the map, so its token
  // is no longer valid.
  if (!sealed) return std::unexpected(std::move(sealed.error()).to_text());
  // Read before the sealed recording is moved into the map.
  const std::uint64_t size = sealed->size;
  put_back(std::string(token), FinishedRecording{std::move(*sealed), std::move(taken->mime)});
  return size;
}

// Handles a running recording or, failing that, a finished one; an unknown token changes nothing.
// Without a session the recording is still discarded, just without a stop notice.
void Recordings::cancel(std::optional<Session> session, std::string_view token, const Emit& emit) {
  std::optional<ActiveRecording> taken;
  {
    std::lock_guard lock(slot_mutex_);
    if (active_ && active_->token == token) taken.swap(active_);
  }
  if (taken) {
    if (session)
      if (auto stopped = calls_.announce(*session, taken->call, false); stopped) emit(*stopped);
    recording::discard(std::move(taken->writer));
    return;
  }
  std::optional<FinishedRecording> done = take_finished(token);
  if (done) recording::delete_(std::move(done->sealed));
}

// Ownership passes to the caller, who must hand the entry to put_back or delete it; the map no
// longer knows the token.
std::optional<FinishedRecording> Recordings::take_finished(std::string_view token) {
  std::lock_guard lock(finished_mutex_);
  auto it = finished_.find(token);
  if (it == finished_.end()) return std::nullopt;
  FinishedRecording out = std::move(it->second);
  finished_.erase(it);
  return out;
}

void Recordings::put_back(std::string token, FinishedRecording recording) {
  std::lock_guard lock(finished_mutex_);
  finished_.insert_or_assign(std::move(token), std::move(recording));
}

// A copy of the token, which may be out of date as soon as the lock is released.
std::optional<std::string> Recordings::active_token() {
  std::lock_guard lock(slot_mutex_);
  if (!active_) return std::nullopt;
  return active_->token;
}

std::vector<std::string> Recordings::finished_tokens() {
  std::lock_guard lock(finished_mutex_);
  std::vector<std::string> out;
  for (const auto& [token, _] : finished_) out.push_back(token);
  return out;
}

fs::path recordings_dir(App& app) {
  return app.data_dir() / "recordings";
}

void clean_recordings(App& app) {
  const std::size_t removed = recording::remove_part_files(recordings_dir(app));
  if (removed > 0)
    zolt_client::log::debug(
        kTarget, "removed " + std::to_string(removed) + " unfinished call recording(s) from an earlier run");
}

std::string suggested_name(std::string_view name, std::string_view extension) {
  const std::string tail = "." + std::string(extension);
  // Repeated extensions are stripped so that one remains: "call.webm.webm" with "webm" is cut to
  // "call" and gets ".webm" once. The comparison is case-sensitive.
  while (name.size() >= tail.size() && name.substr(name.size() - tail.size()) == tail)
    name.remove_suffix(tail.size());
  return zolt_client::attachments::safe_file_name(name) + tail;
}

std::string kind_label(std::string_view mime) {
  return mime.starts_with("video/") ? "Video" : "Audio";
}

std::expected<void, std::string> write_recording(const recording::SealedRecording& sealed,
                                                 const fs::path& target) {
  // The temporary file lies beside the target, so the rename stays within one folder. Until then a
  // file already there is untouched.
  const fs::path temp =
      target.parent_path() / ("." + target.filename().string() + "." + zolt_client::random_hex(4) + ".tmp");
  // Owner-only: the decrypted recording of a call is the person's own.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_text(errno));
  // For failures while fd is still open: it closes fd and removes the partial plaintext.
  auto drop = [&](std::string why) -> std::expected<void, std::string> {
    ::close(fd);
    std::error_code ec;
    fs::remove(temp, ec);
    return std::unexpected(std::move(why));
  };
  recording::FdSink sink(fd);
  auto written = recording::decrypt_to(sealed, sink);
  if (!written) return drop(std::move(written.error()).to_text());
  // Flushed before the rename, so the target's name doesn't come to stand for data not yet on
  // disk. The error text is built before drop closes fd, which could change errno.
  if (::fsync(fd) != 0) return drop(errno_text(errno));
  ::close(fd);
  std::error_code ec;
  fs::rename(temp, target, ec);
  // fd is closed by now, so drop must not be used here: it would close the number a second time.
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return std::unexpected(ec.message());
  }
  return {};
}

}  // namespace app::rec
