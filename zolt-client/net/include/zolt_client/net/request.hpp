#pragma once
// The signed request layer: every request made with the device's authority carries the four
// signature headers over the method, the path with its query and the exact body bytes sent.
// Replies become the expected record or an Error; nothing is retried here.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "crypto/bytes.hpp"
#include "zolt_client/base/error.hpp"
#include "zolt_client/base/json.hpp"
#include "zolt_client/net/http.hpp"
#include "zolt_proto/signing.hpp"

namespace zolt_client::net {

// The signed API client of one device, read-only after creation and shared by the session.
class Client {
 public:
  // What must hold before anything the device's state made leaves it (a message, a commit, an
  // acknowledgement of what it applied); its failure stops the request. It keeps within `limit`,
  // the request's own time limit (zero: the client's), which it shares.
  using BeforeLeaving = std::function<std::expected<void, Error>(std::chrono::milliseconds limit)>;

  Client(std::string base_url, std::string device_id, HttpClient http, zolt_proto::SigningKey key,
         BeforeLeaving before_leaving = {})
      : base_url_(std::move(base_url)),
        device_id_(std::move(device_id)),
        http_(std::move(http)),
        key_(std::move(key)),
        before_leaving_(std::move(before_leaving)) {}

  const std::string& base_url() const { return base_url_; }
  const std::string& device_id() const { return device_id_; }
  const HttpClient& http() const { return http_; }
  const zolt_proto::SigningKey& key() const { return key_; }
  // Called by the sends and the acknowledgement before their request, within its time limit.
  [[nodiscard]] std::expected<void, Error> before_leaving(std::chrono::milliseconds limit = {}) const {
    return before_leaving_ ? before_leaving_(limit) : std::expected<void, Error>();
  }

 private:
  std::string base_url_;
  std::string device_id_;
  HttpClient http_;
  zolt_proto::SigningKey key_;
  BeforeLeaving before_leaving_;
};

inline constexpr std::string_view kBadBody = "error decoding response body";
inline constexpr std::string_view kUnreadBody = "request or response body error";

inline bool is_success(std::uint16_t status) {
  return static_cast<std::uint16_t>(status - 200) < 100;
}

// Compact JSON bytes of a request record.
template <class T>
crypto::Bytes json_body(const T& record) {
  std::string text = json::write(record);
  return crypto::Bytes(text.begin(), text.end());
}

// An unsuccessful reply as an Error: 409 Conflict, 404 NotFound, 401 NotAuthorized with the
// reply's "error" text, anything else Server with the status and that text.
Error check_response(const HttpReply& reply);
// The "error" member of a JSON object body: a string as it is, any other value as compact JSON.
std::string error_text(const HttpReply& reply);

// A successful reply parsed as T ("bad response: ..." when it does not parse); otherwise
// check_response.
template <class T>
[[nodiscard]] std::expected<T, Error> read_json(const HttpReply& reply) {
  if (!is_success(reply.status)) return std::unexpected(check_response(reply));
  if (reply.body_failed)
    return std::unexpected(Error::unread_reply("bad response: " + std::string(kUnreadBody)));
  std::string_view text(reinterpret_cast<const char*>(reply.body.data()), reply.body.size());
  auto v = json::read<T>(text);
  if (!v) return std::unexpected(Error::protocol("bad response: " + std::string(kBadBody)));
  return std::move(*v);
}

// The signed request with a raw body and extra headers, its reply unread. `content_type` goes
// with a non-empty body. The request goes out at most once: a connection that dies before any
// byte of the reply is a network error, never a silent resend of the same nonce. A zero
// `timeout` is the client's.
[[nodiscard]] std::expected<HttpReply, Error> signed_raw(
    const Client& client, std::string_view method, std::string_view path, crypto::Bytes body,
    const Headers& extra = {}, std::string_view content_type = "application/octet-stream",
    std::stop_token stop = {}, std::chrono::milliseconds timeout = {});

template <class T>
[[nodiscard]] std::expected<T, Error> signed_request(const Client& client, std::string_view method,
                                                     std::string_view path,
                                                     std::optional<crypto::Bytes> body = std::nullopt) {
  auto reply =
      signed_raw(client, method, path, body ? std::move(*body) : crypto::Bytes{}, {}, "application/json");
  if (!reply) return std::unexpected(std::move(reply.error()));
  return read_json<T>(*reply);
}

template <class T>
[[nodiscard]] std::expected<T, Error> signed_json(const Client& client, std::string_view path) {
  return signed_request<T>(client, "GET", path);
}

// An unsigned GET of the base URL followed by the path.
[[nodiscard]] std::expected<HttpReply, Error> get_raw(const Client& client, std::string_view path);

template <class T>
[[nodiscard]] std::expected<T, Error> get_json(const Client& client, std::string_view path) {
  auto reply = get_raw(client, path);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return read_json<T>(*reply);
}

// Percent-encoding of outside text. `percent_encode` keeps only A-Z a-z 0-9 - . _ ~ (for query
// values); `path_segment` also keeps "@", so user ids travel in paths as they are, while "/",
// "?", "#" and everything else are encoded.
std::string percent_encode(std::string_view text);
std::string path_segment(std::string_view text);

}  // namespace zolt_client::net
