#pragma once
// The three HTTP clients of the program over libcurl. A client is a cheap handle onto one
// connection pool (a curl share handle); copies share the pool. TLS is verified against the
// system store, redirects are never followed, plain http is refused except to loopback hosts,
// and every reply body is read into memory only up to the client's cap.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/bytes.hpp"
#include "zolt_client/base/error.hpp"

namespace zolt_client::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;     // sent in this order, after the client's own
  crypto::Bytes body;  // empty: no body is sent
  std::stop_token stop;
  // Never sent a second time: libcurl resends a request on its own when a reused connection dies
  // before any reply byte. For a signed request that repeats its nonce (which the server refuses)
  // or, where the first copy was served, doubles its effect; `once` makes it a network error the
  // caller may retry with a fresh signature.
  bool once = false;
  // The whole request's time limit; zero: the client's.
  std::chrono::milliseconds timeout{0};
};

// The text of that network error.
inline constexpr std::string_view kNotResent =
    "connection closed before the reply; the request was not sent again";

struct HttpReply {
  std::uint16_t status = 0;
  crypto::Bytes body;
  // The body could not be read whole (cut off, or larger than the cap); `body` is then empty.
  bool body_failed = false;
  // Of those, the body was larger than the client's cap.
  bool body_too_large = false;
};

struct HttpOptions {
  std::chrono::milliseconds timeout{75'000};
  std::chrono::milliseconds connect_timeout{15'000};
  // Idle connections kept per host: nullopt is the library default, 0 keeps none.
  std::optional<long> idle_per_host;
  std::string user_agent;
  std::size_t max_body = std::size_t{32} << 20;
};

inline constexpr std::size_t kApiMaxBody = std::size_t{32} << 20;
inline constexpr std::size_t kMediaMaxBody = std::size_t{128} << 20;
inline constexpr std::size_t kAnonymousMaxBody = std::size_t{8} << 20;

class HttpClient {
 public:
  [[nodiscard]] static std::expected<HttpClient, Error> create(HttpOptions options);

  // Network on a transport failure, in the product's words ("the server did not answer in time",
  // "can't reach the server", ...; the library's own go to the log); a reply whatever its status.
  [[nodiscard]] std::expected<HttpReply, Error> send(const HttpRequest& request) const;

  const HttpOptions& options() const;

 private:
  struct Pool;
  explicit HttpClient(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<Pool> pool_;
};

// 75 s per request, 15 s to connect, the default pool and the API user agent. Stops with
// "http client" if the library cannot be set up.
HttpClient api_http_client();
// 120 s, 15 s, one idle connection per host, "ZOLT/0.14.9".
[[nodiscard]] std::expected<HttpClient, Error> media_http_client();
// 30 s, 15 s, no connection outlives its request, "ZOLT/0.14.9".
[[nodiscard]] std::expected<HttpClient, Error> anonymous_http_client();

// Whether the URL may be fetched: https anywhere, http only to 127.0.0.1, ::1 or localhost.
bool allowed_url(std::string_view url);

}  // namespace zolt_client::net
