#include "zolt_client/attachments/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "zolt_client/attachments/format.hpp"
#include "zolt_client/attachments/store.hpp"
#include "zolt_client/base/folders.hpp"

namespace zolt_client::attachments {

namespace fs = std::filesystem;

namespace {

// Downloads in progress, by final path: the first caller runs, later ones wait for its outcome.
class Flights {
 public:
  struct Flight {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::optional<Error> error;
  };

  // The flight of `key`, and whether this caller leads it.
  std::pair<std::shared_ptr<Flight>, bool> join(const std::string& key) {
    std::lock_guard lock(m_);
    auto& slot = active_[key];
    if (slot) return {slot, false};
    slot = std::make_shared<Flight>();
    return {slot, true};
  }

  void finish(const std::string& key, const std::shared_ptr<Flight>& f, std::optional<Error> error) {
    {
      std::lock_guard lock(m_);
      active_.erase(key);
    }
    std::lock_guard lock(f->m);
    f->error = std::move(error);
    f->done = true;
    f->cv.notify_all();
  }

  static std::optional<Error> wait(Flight& f) {
    std::unique_lock lock(f.m);
    f.cv.wait(lock, [&] { return f.done; });
    return f.error;
  }

 private:
  std::mutex m_;
  std::map<std::string, std::shared_ptr<Flight>> active_;
};

Flights& flights() {
  static Flights f;
  return f;
}

std::string lower(std::string s) {
  for (char& c : s) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  return s;
}

bool is_there(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

Error window_too_large() {
  return Error::marked(Error::protocol("attachment window larger than asked"), Error::Mark::RangeIgnored);
}

// One window of the blob from `have`, at most `want` bytes.
std::expected<crypto::Bytes, Error> fetch_window(const net::HttpClient& http, const std::string& url,
                                                 std::uint64_t have, std::uint64_t want,
                                                 const std::stop_token& stop) {
  net::HttpRequest request;
  request.url = url;
  request.headers = {{"range", "bytes=" + std::to_string(have) + "-" + std::to_string(have + want - 1)}};
  request.stop = stop;
  auto reply = http.send(request);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->status == 404) return std::unexpected(Error::not_found());
  if (!net::is_success(reply->status)) return std::unexpected(net::check_response(*reply));
  // A reply larger than the window asked for is never appended: with the range ignored it would
  // put bytes of the wrong place in the file, and without a cap it could be of any size.
  if (reply->body_too_large || reply->body.size() > want) return std::unexpected(window_too_large());
  if (reply->body_failed) return std::unexpected(Error::network(std::string(net::kUnreadBody)));
  return std::move(reply->body);
}

// The SHA-256 of the bytes a partial file already holds, into `hash`: their count.
std::expected<std::uint64_t, Error> hash_kept(const fs::path& partial, crypto::Sha256& hash) {
  auto fd = open_read(partial);
  if (!fd) return std::unexpected(io_error(std::move(fd.error())));
  crypto::Bytes buf(std::size_t{1} << 20);
  std::uint64_t total = 0;
  for (;;) {
    auto n = read_full(fd->get(), buf);
    if (!n) return std::unexpected(io_error(std::move(n.error())));
    hash.update(crypto::ByteView(buf.data(), *n));
    total += *n;
    if (*n < buf.size()) return total;
  }
}

// Windows fetched in order on a thread of their own, up to kAhead of them waiting while the
// caller writes one: the network never waits on the disk. It stops after a failure or an empty
// window (the caller's to judge), and leaving early stops it and waits for it.
class Windows {
 public:
  struct Window {
    std::expected<crypto::Bytes, Error> body;
  };
  static constexpr std::size_t kAhead = 2;

  Windows(const net::HttpClient& http, const std::string& url, std::uint64_t from, std::uint64_t end,
          const Sleep& sleep)
      : thread_([this, &http, &url, from, end, &sleep](std::stop_token stop) {
          run(stop, http, url, from, end, sleep);
        }) {}
  Windows(const Windows&) = delete;
  Windows& operator=(const Windows&) = delete;
  ~Windows() {
    thread_.request_stop();
    cv_.notify_all();
  }

  // The next window, or none once the thread has given all it will.
  std::optional<Window> take() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return !ready_.empty() || done_; });
    if (ready_.empty()) return std::nullopt;
    Window w = std::move(ready_.front());
    ready_.pop_front();
    cv_.notify_all();
    return w;
  }

 private:
  void run(std::stop_token stop, const net::HttpClient& http, const std::string& url, std::uint64_t at,
           std::uint64_t end, const Sleep& sleep) {
    while (at < end) {
      {
        std::unique_lock lock(m_);
        if (!cv_.wait(lock, stop, [&] { return ready_.size() < kAhead; })) break;
      }
      const std::uint64_t want = std::min(end - at, kWindowBytes);
      auto body = with_retry(
          [&]() -> std::expected<crypto::Bytes, Error> {
            auto got = fetch_window(http, url, at, want, stop);
            // Stopped, it is not tried again.
            if (!got && stop.stop_requested()) return std::unexpected(Error::invalid("download stopped"));
            return got;
          },
          sleep);
      const bool last = !body || body->empty();
      const std::uint64_t next = body ? at + body->size() : at;
      {
        std::lock_guard lock(m_);
        ready_.push_back({std::move(body)});
      }
      cv_.notify_all();
      if (last) break;
      at = next;
    }
    std::lock_guard lock(m_);
    done_ = true;
    cv_.notify_all();
  }

  std::mutex m_;
  std::condition_variable_any cv_;
  std::deque<Window> ready_;
  bool done_ = false;
  std::jthread thread_;  // last: it starts once the rest is there, and ends first
};

// The steps after the lookup, for the one caller that runs them.
std::expected<void, Error> fetch(const state::ClientHandle& session, const Attachment& att,
                                 const fs::path& store, const fs::path& final, const Progress& progress,
                                 const Sleep& sleep) {
  std::error_code ec;
  zolt_client::make_private_folders(store, ec);
  if (ec) return std::unexpected(io_error(ec.message()));

  bool present = is_there(final);
  if (present) {
    // A file already in the store (the sender's own copy, or one left by an earlier run) is used
    // only when it is the file the message describes. Otherwise it stays until the blob proves
    // the message right: another message may name the same id with a false digest, and must not
    // cost the file of the message that told the truth.
    auto digest = sha256_file_hex(final);
    if (!digest) return std::unexpected(std::move(digest.error()));
    if (*digest != lower(att.digest) || fs::file_size(final, ec) != att.ct) present = false;
  }
  if (!present) {
    const fs::path partial = *partial_path(store, att.id);
    std::uint64_t have = is_there(partial) ? fs::file_size(partial, ec) : 0;
    if (ec) return std::unexpected(io_error(ec.message()));
    int raw = ::open(partial.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (raw < 0) return std::unexpected(io_error(errno_text()));
    Fd out(raw);

    auto media = net::media_http_client();
    if (!media) return std::unexpected(std::move(media.error()));
    net::HttpOptions options = media->options();
    options.max_body = kWindowBytes;
    auto http = net::HttpClient::create(std::move(options));
    if (!http) return std::unexpected(std::move(http.error()));
    const std::string url = session.client->base_url() + "/v1/blobs/" + att.id;

    // The digest is taken as the bytes arrive, over those kept by an earlier run first, and the
    // next window is fetched while one is written: the file is never read back, and the network
    // does not wait on the disk.
    crypto::Sha256 hash;
    if (have > 0) {
      auto kept = hash_kept(partial, hash);
      if (!kept) return std::unexpected(std::move(kept.error()));
      have = *kept;
    }
    Windows windows(*http, url, have, att.ct, sleep);
    while (auto window = windows.take()) {
      auto& body = window->body;
      if (!body && have > 0 && body.error().mark() == Error::Mark::RangeIgnored) {
        // A server that ignores the range sends the blob from its start: the bytes kept can never
        // be completed from it, so they go and the next download starts from the first byte.
        out = Fd();
        fs::remove(partial, ec);
        return std::unexpected(Error::security(std::string(kDigestMismatch)));
      }
      if (!body) return std::unexpected(std::move(body.error()));
      if (body->empty()) return std::unexpected(Error::protocol("empty attachment window"));
      // The window's digest is taken while it is written.
      auto hashed = std::async(std::launch::async, [&hash, &body] { hash.update(*body); });
      auto written = write_full(out.get(), *body);
      hashed.wait();
      if (!written) return std::unexpected(io_error(std::move(written.error())));
      have += body->size();
      if (progress) progress(have, att.ct);
    }
    if (::fsync(out.get()) != 0) return std::unexpected(io_error(errno_text()));
    out = Fd();

    if (crypto::to_hex(hash.finish()) != lower(att.digest) || have != att.ct) {
      fs::remove(partial, ec);
      return std::unexpected(Error::security(std::string(kDigestMismatch)));
    }
    fs::rename(partial, final, ec);
    if (ec) return std::unexpected(io_error(ec.message()));
  }
  return {};
}

}  // namespace

std::expected<void, Error> download(const state::ClientHandle& session, std::string_view conversation,
                                    std::string_view message, const Progress& progress, const Sleep& sleep) {
  Attachment att;
  fs::path store;
  {
    std::lock_guard lock(session.state->lock);
    auto found = find_attachment(session.state->state, conversation, message);
    if (!found) return std::unexpected(std::move(found.error()));
    att = std::move(*found);
    store = attachments_dir(session.state->state);
  }
  auto final = final_path(store, att.id);
  if (!final) return std::unexpected(std::move(final.error()));
  if (att.downloaded && is_there(*final)) return {};

  const std::string key = final->string();
  auto [flight, leader] = flights().join(key);
  if (!leader) {
    if (auto failed = Flights::wait(*flight)) return std::unexpected(std::move(*failed));
    return download(session, conversation, message, progress, sleep);
  }
  auto fetched = fetch(session, att, store, *final, progress, sleep);
  flights().finish(key, flight, fetched ? std::nullopt : std::optional<Error>(fetched.error()));
  if (!fetched) return fetched;

  std::lock_guard lock(session.state->lock);
  mark_downloaded(session.state->state, conversation, message);
  return session.state->state.save();
}

std::expected<std::pair<Attachment, fs::path>, Error> local_copy(const state::ClientHandle& session,
                                                                 std::string_view conversation,
                                                                 std::string_view message) {
  std::lock_guard lock(session.state->lock);
  auto att = find_attachment(session.state->state, conversation, message);
  if (!att) return std::unexpected(std::move(att.error()));
  auto path = final_path(attachments_dir(session.state->state), att->id);
  if (!path) return std::unexpected(std::move(path.error()));
  if (!is_there(*path))
    return std::unexpected(
        Error::marked(Error::invalid("this attachment has not been downloaded"), Error::Mark::NotDownloaded));
  return std::pair{std::move(*att), std::move(*path)};
}

std::expected<std::uint64_t, Error> export_copy(const state::ClientHandle& session,
                                                std::string_view conversation, std::string_view id,
                                                std::unique_ptr<ByteSink> dest, bool saved) {
  Attachment att;
  fs::path path;
  if (!saved) {
    auto local = local_copy(session, conversation, id);
    if (!local) return std::unexpected(std::move(local.error()));
    att = std::move(local->first);
    path = std::move(local->second);
  } else {
    std::lock_guard lock(session.state->lock);
    const auto& items = session.state->state.rich.saved;
    auto it = items.find(std::string(id));
    if (it == items.end() || !it->second.message.att) return std::unexpected(Error::not_found());
    att = *it->second.message.att;
    auto p = final_path(attachments_dir(session.state->state), att.id);
    if (!p) return std::unexpected(std::move(p.error()));
    path = std::move(*p);
  }
  return copy_plaintext(std::move(att), std::move(path), std::move(dest));
}

}  // namespace zolt_client::attachments
