/*
 * Runs one update check from feed to verified package, and installs the result later. run_check
 * passes the gate in Updates::begin_check, then check_and_download reads the feed, compares
 * versions and hands the chosen release to download_verified. That streams the body into a .part
 * file and a signature verifier at once, and gives the file its final name after the checks have
 * passed. Both downloads share get, a blocking libcurl request whose sink can end the transfer.
 * install takes the ready package out of Updates and verifies it again before the installer sees
 * it.
 */
#include "app/updates/check.hpp"

#include <curl/curl.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <span>

#include "app/updates/minisign.hpp"
#include "zolt_client/base/folders.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_client/net/user_agent.hpp"

namespace app::updates {

namespace {

constexpr std::size_t kMaxFeed = std::size_t{1} << 20;

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Receives the body piece by piece; false stops the transfer.
using Sink = std::function<bool(std::span<const std::uint8_t>)>;

// What a transfer leaves behind besides its body; status stays 0 when no response arrived.
struct Got {
  long status = 0;
  std::string reason;  // the status line's reason phrase
};

// libcurl treats a returned count other than size * n as a failure and ends with
// CURLE_WRITE_ERROR, so 0 is how a refusing sink stops the transfer.
std::size_t on_data(char* data, std::size_t size, std::size_t n, void* user) {
  auto& sink = *static_cast<Sink*>(user);
  return sink(std::span(reinterpret_cast<const std::uint8_t*>(data), size * n)) ? size * n : 0;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  std::string_view line(data, size * n);
  // A transfer can bring several status lines, such as an interim 100 before the final one, so
  // each replaces the last reason. In "HTTP/1.1 404 Not Found" the spaces at 8 and 12 leave "Not
  // Found"; a line without a second space leaves the reason empty.
  if (line.starts_with("HTTP/")) {
    auto& reason = *static_cast<std::string*>(user);
    auto first = line.find(' ');
    auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    reason.clear();
    if (second != std::string_view::npos) {
      auto r = line.substr(second + 1);
      while (!r.empty() && (r.back() == '\r' || r.back() == '\n')) r.remove_suffix(1);
      reason = std::string(r);
    }
  }
  return size * n;
}

std::string user_agent_text() {
  namespace user_agent = zolt_client::net::user_agent;
  return user_agent::user_agent(user_agent::kProduct, kVersion, "linux", user_agent::system_version(), kArch,
                                "updater");
}

// A nonzero result makes libcurl abort, which get reports as a transport error. This lets a stop
// request end a transfer even while no data arrives.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

// Returns a Got for a completed response of whatever status, 404 included, so the caller must
// judge the status. `stopped` is shared with the caller: its sink sets it before refusing a piece,
// and get sets it when libcurl itself reports the size limit. A stop request isn't marked that way
// and comes back as an error.
std::expected<Got, UpdateError> get(const std::string& url, const char* accept, const CheckOptions& o,
                                    std::uint64_t max_size, Sink sink, bool& stopped, std::stop_token stop) {
  std::unique_ptr<CURL, CurlDeleter> c(curl_easy_init());
  if (!c) return std::unexpected(UpdateError{ErrorKind::transport, "the HTTP client could not start"});
  // libcurl keeps a pointer to this list instead of copying it, so the list has to live until the
  // transfer is over.
  std::unique_ptr<curl_slist, ListDeleter> headers(
      curl_slist_append(nullptr, (std::string("Accept: ") + accept).c_str()));
  std::string ua = user_agent_text();
  char errbuf[CURL_ERROR_SIZE] = {0};
  Got got;
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its timeouts, which would disturb other threads of the
  // process.
  curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.get(), CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c.get(), CURLOPT_SSL_VERIFYHOST, 2L);
  if (o.ca_file) curl_easy_setopt(c.get(), CURLOPT_CAINFO, o.ca_file->c_str());
  // The limit covers the whole transfer, from connecting to the last byte of the body. The count
  // is taken as seconds: 30 becomes 30000 ms.
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeout.count() * 1000));
  curl_easy_setopt(c.get(), CURLOPT_USERAGENT, ua.c_str());
  curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c.get(), CURLOPT_ERRORBUFFER, errbuf);
  // Lets libcurl give up as soon as the server announces a larger size. A body sent without a
  // length may not be caught here, which is why the sinks count as well.
  curl_easy_setopt(c.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_size));
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, &on_data);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c.get(), CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c.get(), CURLOPT_HEADERDATA, &got.reason);
  // Progress calls are off by default; without this 0 on_progress would not run and a stop request
  // would go unnoticed.
  curl_easy_setopt(c.get(), CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c.get(), CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(c.get(), CURLOPT_XFERINFODATA, &stop);
  CURLcode rc = curl_easy_perform(c.get());
  // Read before the result is judged, so that the early returns below carry the status too.
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &got.status);
  if (rc == CURLE_WRITE_ERROR && stopped) return got;  // the sink ended it; its caller says why
  if (rc == CURLE_FILESIZE_EXCEEDED) {
    // The sink may not have seen a single byte, so the flag is set here for the caller to
    // recognise the size limit.
    stopped = true;
    return got;
  }
  if (rc != CURLE_OK) {
    UpdateError e{ErrorKind::transport, errbuf[0] ? errbuf : curl_easy_strerror(rc)};
    if (rc == CURLE_OPERATION_TIMEDOUT) e.transport = Transport::timeout;
    if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY)
      e.transport = Transport::connect;
    return std::unexpected(std::move(e));
  }
  return got;
}

// The shift turns bytes into whole MiB and drops the rest: 524288000 gives 500.
UpdateError too_large(std::uint64_t max) {
  return {ErrorKind::too_large, "the update is larger than the " + std::to_string(max >> 20) + " MiB limit"};
}

}  // namespace

// Key, signature text and key id are checked before the disk or network is touched, so a malformed
// signature costs no download. Once the part file is open, each failure removes it and leaves
// `file` as it was.
std::expected<void, UpdateError> download_verified(const Release& release, const std::filesystem::path& file,
                                                   const CheckOptions& options, std::stop_token stop) {
  auto key = minisign::read_public_key(options.public_key);
  if (!key) return std::unexpected(key.error());
  auto sig = minisign::read_signature(release.signature);
  if (!sig) return std::unexpected(sig.error());
  auto verifier = minisign::Verifier::start(*key, std::move(*sig));
  if (!verifier) return std::unexpected(verifier.error());

  // The part file sits beside its target, "1.4.0.update.part" next to "1.4.0.update", so the final
  // rename stays in one folder. Truncating drops what an interrupted run left there.
  auto part = file;
  part += ".part";
  std::ofstream out(part, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(UpdateError{ErrorKind::file_error, "cannot write " + part.string()});
  auto discard = [&] {
    out.close();
    std::error_code ec;
    std::filesystem::remove(part, ec);
  };
  std::uint64_t received = 0;
  bool stopped = false, over = false, write_failed = false;
  long status_seen = 0;
  auto got = get(
      release.url, "application/octet-stream", options, options.max_package,
      [&](std::span<const std::uint8_t> piece) {
        received += piece.size();
        // Counted before hashing and writing, so no more than max_package bytes reach the disk; a
        // package of exactly that size still passes.
        if (received > options.max_package) return stopped = over = true, false;
        verifier->update(piece);
        out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
        if (!out) return stopped = write_failed = true, false;
        return true;
      },
      stopped, stop);
  if (!got) return discard(), std::unexpected(got.error());
  status_seen = got->status;
  // Judged ahead of the size and write flags, so an oversized error page is reported by its
  // status.
  if (status_seen < 200 || status_seen > 299) {
    discard();
    return std::unexpected(UpdateError{
        ErrorKind::download_status,
        "`Download request failed with status: " + std::to_string(status_seen) + " " + got->reason + "`"});
  }
  if (stopped && !write_failed) over = true;  // the size limit, by the header or by counting
  if (over) return discard(), std::unexpected(too_large(options.max_package));
  // Buffered bytes may reach the disk only now, so the stream is tested after the flush.
  out.flush();
  if (write_failed || !out)
    return discard(), std::unexpected(UpdateError{ErrorKind::file_error, "cannot write " + part.string()});
  out.close();
  if (auto ok = verifier->finish(); !ok) return discard(), std::unexpected(ok.error());
  // A genuine signature of an older package passes finish. This comparison rejects it, for example
  // when the feed announces 1.5.0 and the signed comment says version:1.4.0.
  if (auto ok = minisign::check_signed_version(verifier->signature().trusted_comment, release.version); !ok)
    return discard(), std::unexpected(ok.error());
  std::error_code ec;
  std::filesystem::rename(part, file, ec);
  if (ec) return discard(), std::unexpected(UpdateError{ErrorKind::file_error, ec.message()});
  return {};
}

// On success the closing state is already set: up_to_date, available or ready. On an error the
// state is left for run_check to change.
std::expected<void, UpdateError> check_and_download(const Updates& updates, const CheckOptions& options,
                                                    std::stop_token stop) {
  // Checked as written and again once filled in, since the template step can change the address.
  if (auto ok = check_feed_address(updates.feed_url); !ok) return std::unexpected(ok.error());
  std::string url = template_feed_url(updates.feed_url, kVersion);
  if (auto ok = check_feed_address(url); !ok) return std::unexpected(ok.error());

  std::string body;
  bool stopped = false;
  auto got = get(
      url, "application/json", options, kMaxFeed,
      [&](std::span<const std::uint8_t> piece) {
        if (body.size() + piece.size() > kMaxFeed) return stopped = true, false;
        body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return true;
      },
      stopped, stop);
  if (!got) return std::unexpected(got.error());
  if (got->status < 200 || got->status > 299)
    return std::unexpected(
        UpdateError{ErrorKind::no_release, "Could not fetch a valid release JSON from the remote"});
  if (stopped) return std::unexpected(UpdateError{ErrorKind::transport, "the feed is larger than 1 MiB"});

  std::optional<UpdateFeed> feed;
  // 204 means the server has nothing to offer and sends no body, so parsing is skipped and the
  // missing feed counts as up to date.
  if (got->status != 204) {
    auto read = read_feed(body);
    if (!read) return std::unexpected(read.error());
    feed = std::move(*read);
  }
  auto current = parse_version(kVersion);
  if (!feed || !is_newer(feed->version, *current, updates.channel)) {
    zolt_client::log::debug(kLogTarget, "updates: up to date");
    updates.set_up_to_date();
    return {};
  }
  auto release = pick_release(*feed, updates.target);
  if (!release) return std::unexpected(release.error());
  zolt_client::log::debug(
      kLogTarget, "updates: new version announced version=" + release->version + " url=" + release->url);
  // False means this copy doesn't update itself: the release is only announced and nothing is
  // downloaded.
  if (!updates.set_available(release->version, release->notes)) return {};

  if (!release->url.starts_with("https:"))
    zolt_client::log::warn(kLogTarget,
                           "updates: the package is not fetched over https; its signature decides");
  std::error_code ec;
  zolt_client::make_private_folders(updates.download_folder, ec);
  if (ec) return std::unexpected(UpdateError{ErrorKind::file_error, ec.message()});
  auto file = updates.download_folder / (release->version + ".update");
  if (auto ok = download_verified(*release, file, options, stop); !ok) return std::unexpected(ok.error());
  zolt_client::log::debug(
      kLogTarget, "updates: downloaded and verified version=" + release->version + " file=" + file.string());
  updates.set_ready(*release, file, release->version, release->notes);
  return {};
}

// Once the gate opens the state is checking, which begin_check refuses, so each way out has to set
// another state or no later check could start.
void run_check(const Updates& updates, const CheckOptions& options, std::stop_token stop) {
  if (!updates.begin_check()) return;
  auto done = check_and_download(updates, options, stop);
  if (done) return;
  zolt_client::log::warn(kLogTarget, "updates: plugin error error=" + done.error().text);
  auto reason = error_text(done.error());
  zolt_client::log::warn(kLogTarget, "updates: check failed; retrying at the next interval reason=" + reason);
  updates.set_failed(reason);
}

}  // namespace app::updates

namespace app::updates {

// Returns false when there was nothing to take, true when the installer succeeded, and otherwise
// an error. After success the state is left at installing.
std::expected<bool, std::string> install(const Updates& updates, const std::string& public_key,
                                         const Installer& installer) {
  auto taken = updates.take_ready();
  if (!taken) return false;
  // Reached when a sideload copy that is already installing asks again after its package was
  // taken.
  if (!taken->pending) return std::unexpected(std::string("the downloaded update is missing"));
  const Pending& p = *taken->pending;
  std::expected<void, std::string> done;
  // The file may have changed on disk since the download, so the earlier verification isn't relied
  // on.
  if (auto ok = minisign::verify_file(public_key, p.release, p.file); !ok)
    done = std::unexpected(ok.error().text);
  else if (!installer)
    done = std::unexpected(std::string("this copy of ZOLT has no installer"));
  else
    done = installer(p.file, p.release);
  std::error_code ec;
  // Removed whatever the outcome, so the installer must be done with the file when it returns, and
  // a failed install needs a new download.
  std::filesystem::remove(p.file, ec);
  if (done) {
    zolt_client::log::debug(kLogTarget, "updates: installed version=" + taken->version);
    return true;
  }
  zolt_client::log::warn(kLogTarget,
                         "updates: install failed version=" + taken->version + " error=" + done.error());
  updates.set_install_failed(taken->version);
  return std::unexpected(done.error());
}

void install_at_exit(const Updates& updates, const std::string& public_key, const Installer& installer) {
  // take_ready would also accept a sideload copy in the installing state; this test keeps that
  // case out at exit. The `later` flag does not hold the install back.
  if (updates.snapshot().state != UpdateState::ready) return;
  (void)install(updates, public_key, installer);
}

}  // namespace app::updates
