/*
 * Sends HTTP requests through libcurl, with DNS entries, TLS sessions and usually connections
 * shared between the requests of one client. HttpClient::create sets up the shared pool; send
 * checks the request, fills a fresh easy handle and lets run_transfer drive it on the calling
 * thread. The curl callbacks note what happened in a Transfer on send's stack, and send reads it
 * afterwards to choose between a whole reply, a reply without its body and an Error. Except when
 * cancelled, a finished transfer is also reported to Reach. The factories at the end differ in
 * time limit, idle connections, user agent and body limit.
 */
#include "zolt_client/net/http.hpp"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "zolt_client/base/lock_rule.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_client/net/reach.hpp"
#include "zolt_client/net/user_agent.hpp"

namespace zolt_client::net {
namespace {

// create calls this before it touches the share, so libcurl is set up once however many clients or
// threads start together.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A CR or LF would end the header line and let the rest be read as another one; a NUL would cut
// the text short where it is handed to libcurl as a C string.
bool clean_header_part(std::string_view s) {
  for (char c : s)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

// State of one send call, reached by the callbacks through their user pointer. They run inside
// curl_multi_perform on the sending thread, so it needs no lock.
struct Transfer {
  crypto::Bytes body;
  std::size_t max = 0;
  bool too_large = false;
  bool headers_done = false;
  bool once = false;
  int attempts = 0;
  bool resend_refused = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  // The limit itself is allowed: with max 100 and 90 bytes held, 10 more fit and 11 are refused.
  // Returning 0 for a non-empty piece makes curl stop with CURLE_WRITE_ERROR, and too_large tells
  // send why.
  if (t->body.size() + n > t->max) {
    t->too_large = true;
    return 0;
  }
  t->body.insert(t->body.end(), data, data + n);
  return n;
}

std::size_t on_header(char*, std::size_t size, std::size_t count, void* user) {
  // Set from the first header line on. The full size must be returned, since curl takes any other
  // number as a failure.
  static_cast<Transfer*>(user)->headers_done = true;
  return size * count;
}

// Called before every attempt of the transfer, including libcurl's own resend on a fresh
// connection.
int on_prereq(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  // The first attempt raises the count to 1 and goes ahead. A second raises it to 2, and with once
  // set it is aborted before the request goes out again, so the server can't be made to act twice.
  if (++t->attempts > 1 && t->once) {
    t->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

constexpr log::Target kTarget("net");

// What a transfer that ended without an answer tells, in the product's words.
std::string_view transport_words(CURLcode rc) {
  // Codes without a case of their own, such as CURLE_WRITE_ERROR, get the general sentence.
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return "the server did not answer in time";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "the server's name could not be found";
    case CURLE_COULDNT_CONNECT:
      return "can't reach the server";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return "the secure connection to the server could not be made";
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      return "the connection to the server broke off";
    default:
      return "the connection to the server failed";
  }
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// Runs one transfer to its end on a multi handle of its own. The thread sleeps in
// curl_multi_poll until the socket is ready or one of curl's own timers (the request's time
// limits) is due, and a stop request wakes it at once: no periodic wake-ups while a long poll
// waits. `cancelled` tells the transfer was abandoned for the stop token.
CURLcode run_transfer(CURL* easy, long max_connects, std::chrono::milliseconds limit,
                      const std::stop_token& stop, bool& cancelled) {
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) return CURLE_OUT_OF_MEMORY;
  CURLM* m = multi.get();
  curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, max_connects);
  if (curl_multi_add_handle(m, easy) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  CURLcode result = CURLE_OK;
  {
    // The wake-up is the one call made from another thread; the handle is otherwise used by this
    // thread alone. A wake-up that comes just before the poll makes that poll return at once, so a
    // stop is not missed between the check and the sleep. The inner block destroys the callback,
    // waiting for a call under way, before the multi handle is cleaned up.
    std::stop_callback wake(stop, [m] { curl_multi_wakeup(m); });
    // Past the request's own limit curl has ended the transfer; the bound only keeps the wait finite.
    const int wait_ms =
        static_cast<int>(std::min<std::int64_t>(limit.count() + 1000, std::numeric_limits<int>::max()));
    bool done = false;
    while (!done) {
      // Checked before the first perform as well, so a request whose token is already stopped
      // never starts its transfer.
      if (stop.stop_requested()) {
        cancelled = true;
        break;
      }
      int running = 0;
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      int queued = 0;
      // The transfer's own result comes only through this message; CURLM_OK from perform says
      // nothing about how the request ended.
      while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
          result = msg->data.result;
          done = true;
        }
      }
      if (done) break;
      if (running == 0) {  // ended without its message: never read as a success
        result = CURLE_FAILED_INIT;
        break;
      }
      if (curl_multi_poll(m, nullptr, 0, wait_ms, nullptr) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
    }
  }
  // Back to the pool (the share) before the multi goes.
  curl_multi_remove_handle(m, easy);
  return result;
}
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// What the copies of one HttpClient share. The destructor body runs before the members are
// destroyed, so the mutexes still exist while curl_share_cleanup takes them through the lock
// functions.
struct HttpClient::Pool {
  HttpOptions options;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  ~Pool() {
    if (share) curl_share_cleanup(share);
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    // One mutex for each kind of shared data, so a DNS lookup doesn't block the connection cache.
    // The access kind is ignored: readers exclude each other too.
    static_cast<Pool*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Pool*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

// Takes https to any host, and plain http only to this machine. The prefixes and host names are
// compared as written, so an upper-case scheme is refused.
bool allowed_url(std::string_view url) {
  if (url.starts_with("https://")) return true;
  if (!url.starts_with("http://")) return false;
  std::string_view rest = url.substr(7);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Text before an "@" is user information, not the host. Cutting at the first ":" could otherwise
  // take a user name of "localhost" for the host.
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  // An IPv6 address has colons of its own, so it is cut after the bracket: "[::1]:8080" gives
  // "[::1]", while "localhost:8080" is cut at the colon.
  if (host.starts_with("[")) {
    auto end = host.find(']');
    if (end == std::string_view::npos) return false;
    host = host.substr(0, end + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

std::expected<HttpClient, Error> HttpClient::create(HttpOptions options) {
  global_init();
  auto pool = std::make_shared<Pool>();
  pool->options = std::move(options);
  pool->share = curl_share_init();
  if (!pool->share) return std::unexpected(Error::network("cannot create connection pool"));
  curl_share_setopt(pool->share, CURLSHOPT_LOCKFUNC, &Pool::lock);
  curl_share_setopt(pool->share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
  // The callbacks get the bare Pool address. It stays valid when the client is copied or moved,
  // because the Pool lives on the heap behind the shared pointer.
  curl_share_setopt(pool->share, CURLSHOPT_USERDATA, pool.get());
  curl_share_setopt(pool->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(pool->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  // An unset count is read as 1 here, so connections are shared unless the count is set to 0.
  if (pool->options.idle_per_host.value_or(1) != 0) {
    curl_share_setopt(pool->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  return HttpClient(std::move(pool));
}

const HttpOptions& HttpClient::options() const {
  return pool_->options;
}

// Any HTTP status, 404 or 500 included, comes back as an HttpReply; an Error means the request was
// refused, cancelled, or ended without a usable answer. Blocks the calling thread until then.
std::expected<HttpReply, Error> HttpClient::send(const HttpRequest& request) const {
  const HttpOptions& o = pool_->options;
  lock_rule::network_wait(request.method, request.url);
  if (!allowed_url(request.url))
    return std::unexpected(Error::network("refused URL: only https, or http to a loopback host"));
  if (!clean_header_part(request.url) || !clean_header_part(request.method))
    return std::unexpected(Error::network("refused URL"));
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(Error::network("cannot create request"));
  CURL* c = easy.get();

  std::unique_ptr<curl_slist, ListDeleter> list;
  auto add = [&](const std::string& line) {
    // Append returns the head of the list, normally the one already owned, so the old pointer is
    // released before the reset; otherwise the reset would free the list it is about to keep. On
    // failure the old list stays owned and is freed on return.
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) return false;
    (void)list.release();
    list.reset(next);
    return true;
  };
  for (const auto& [name, value] : request.headers) {
    // A colon inside the name would move the point where the name ends and the value begins.
    if (name.empty() || !clean_header_part(name) || !clean_header_part(value) ||
        name.find(':') != std::string::npos)
      return std::unexpected(Error::network("refused header value"));
    if (!add(name + ": " + value)) return std::unexpected(Error::network("out of memory"));
  }
  bool has_type = false;
  for (const auto& h : request.headers) {
    // 12 is the length of "content-type"; header names are compared without regard to case.
    if (h.first.size() == 12 && strncasecmp(h.first.c_str(), "content-type", 12) == 0) has_type = true;
  }
  // curl adds these by itself; the request carries only what the caller gives.
  if (!has_type) add("Content-Type:");
  // A name with a colon and nothing after it tells curl to leave that header out, rather than to
  // send it empty.
  add("Expect:");

  Transfer t;
  t.max = o.max_body;
  t.once = request.once;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its timeouts, which doesn't work with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A redirect comes back to the caller as its 3xx status. Following it here would reach an
  // address that allowed_url has not checked.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // A request timeout of zero or less means the client's own limit.
  const std::chrono::milliseconds limit = request.timeout.count() > 0 ? request.timeout : o.timeout;
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_SHARE, pool_->share);
  // The pool's size as curl_easy_perform would give it to its own multi handle.
  long max_connects = 5;
  // Unset keeps room for 5 connections, 2 keeps room for 2, and 0 closes the connection after the
  // request.
  if (o.idle_per_host) {
    if (*o.idle_per_host == 0)
      curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    else
      max_connects = *o.idle_per_host;
  }
  curl_easy_setopt(c, CURLOPT_USERAGENT, o.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &on_prereq);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &t);

  if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
      // curl keeps a pointer to the body and doesn't copy it, so request must stay unchanged until
      // the transfer ends. An empty POST or PUT passes "" because a null pointer would make curl
      // ask a read callback for the data.
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS,
                       request.body.empty() ? "" : reinterpret_cast<const char*>(request.body.data()));
    }
    // Replaces just the method word. A GET with a body is set up as a POST by the fields above and
    // still goes out as GET.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  bool cancelled = false;
  CURLcode rc = run_transfer(c, max_connects, limit, request.stop, cancelled);
  // Returns before the Reach calls, as a request stopped from this side says nothing about the
  // server.
  if (cancelled) return std::unexpected(Error::network("request cancelled"));
  long status = 0;
  // Stays 0 when no status line came.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Whether the server answered at all, whatever it said: who waits on it hears of a change.
  if (!t.resend_refused && (rc == CURLE_OK || status >= 100 || t.headers_done))
    Reach::answered(request.url);
  else
    Reach::unanswered(request.url);
  // Must come before the look at rc: the aborted attempt leaves a general failure code there,
  // which would hide the reason.
  if (t.resend_refused) return std::unexpected(Error::network(std::string(kNotResent)));
  if (rc == CURLE_OK) return HttpReply{static_cast<std::uint16_t>(status), std::move(t.body), false, false};
  // The status line and headers arrived but the body did not come whole.
  if (status >= 100 && status <= 999 &&
      (t.too_large || rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR || rc == CURLE_WRITE_ERROR ||
       rc == CURLE_OPERATION_TIMEDOUT)) {
    // Bytes received so far are dropped, so a caller can't take part of a body for the whole; the
    // status is still given.
    return HttpReply{static_cast<std::uint16_t>(status), {}, true, t.too_large};
  }
  std::string message = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  // The library's words go to the log; the caller and the person get the product's.
  log::debug(kTarget, request.method + " " + origin_of(request.url) + ": " +
                          Error::from_http(message, request.url).text());
  return std::unexpected(Error::network(std::string(transport_words(rc))));
}

namespace {
// The connect limit is 15 seconds for each client made here; the other settings come from the
// caller.
HttpOptions client_options(int seconds, std::optional<long> idle, std::string agent, std::size_t max_body) {
  HttpOptions o;
  o.timeout = std::chrono::seconds(seconds);
  o.connect_timeout = std::chrono::seconds(15);
  o.idle_per_host = idle;
  o.user_agent = std::move(agent);
  o.max_body = max_body;
  return o;
}
}  // namespace

HttpClient api_http_client() {
  auto c = HttpClient::create(client_options(75, std::nullopt, user_agent::api_user_agent(), kApiMaxBody));
  // The return type has no room for an Error, so a failed setup ends the process. The two
  // factories below pass the failure on instead.
  if (!c) {
    std::fputs("http client\n", stderr);
    std::abort();
  }
  return *c;
}

std::expected<HttpClient, Error> media_http_client() {
  return HttpClient::create(client_options(120, 1, user_agent::short_user_agent(), kMediaMaxBody));
}

std::expected<HttpClient, Error> anonymous_http_client() {
  // With an idle count of 0 each request opens a connection of its own and closes it afterwards.
  return HttpClient::create(client_options(30, 0, user_agent::short_user_agent(), kAnonymousMaxBody));
}

}  // namespace zolt_client::net
