/*
 * Finds the attestation keys a home publishes. home_keys_for looks in the keys pinned in the
 * config, then in those remembered in State, and asks the network last. fetch_home_keys does that
 * asking: it reads the same well-known JSON document from the base URLs of the home and joins the
 * keys into one list by kid. The result is merged into state.home_keys, so a later call for a kid
 * found this way needs no request.
 */
#include "zolt_client/net/home_keys.hpp"

#include <algorithm>

#include "zolt_client/net/request.hpp"
#include "zolt_client/state/state.hpp"

namespace zolt_client::net {

// The text goes into error messages. The views point at string literals, so they stay valid; a
// status without a case, such as 206, gets the placeholder.
std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 511:
      return "Network Authentication Required";
    default:
      return "<unknown status code>";
  }
}

// Goes on after a good answer, so a key that just one base lists is found too. A failed base is
// passed over and its error kept; the last such error is returned if no base gives a document. If
// A answers 503 and B lists k1, the result is k1 and A's error is dropped.
std::expected<zolt_proto::HomeKeys, Error> fetch_home_keys(const HttpClient& http, const Config& config,
                                                           std::string_view home) {
  const std::string name(home);
  std::optional<zolt_proto::HomeKeys> collected;
  std::optional<Error> pending;
  for (const std::string& base : home_urls(config, home)) {
    HttpRequest request;
    request.url = base + "/.well-known/zolt-home.json";
    auto reply = http.send(request);
    if (!reply) {
      pending = std::move(reply.error());
      continue;
    }
    if (!is_success(reply->status)) {
      pending = Error::protocol(name + " attestation keys: HTTP " + std::to_string(reply->status) + " " +
                                std::string(reason_phrase(reply->status)));
      continue;
    }
    if (reply->body_failed) {
      pending = Error::protocol(name + " attestation keys: " + std::string(kUnreadBody));
      continue;
    }
    auto doc = json::read<zolt_proto::HomeKeys>(
        std::string_view(reinterpret_cast<const char*>(reply->body.data()), reply->body.size()));
    if (!doc) {
      pending =
          Error::protocol(name + " attestation keys: " + std::string(kBadBody) + ": " + doc.error().text());
      continue;
    }
    // A document naming another home ends the whole fetch, even when an earlier base already gave
    // keys; otherwise one home's keys could be taken for another's.
    if (doc->home != name) return std::unexpected(Error::security(name + " published keys for " + doc->home));
    // A document with an empty key list sets this too, so it counts as success.
    if (!collected) collected = zolt_proto::HomeKeys{name, {}};
    for (auto& key : doc->keys) {
      // On a duplicate kid the first one seen stays, so the order of home_urls decides.
      bool known = std::any_of(collected->keys.begin(), collected->keys.end(),
                               [&](const auto& k) { return k.kid == key.kid; });
      if (!known) collected->keys.push_back(std::move(key));
    }
  }
  if (collected) return std::move(*collected);
  if (pending) return std::unexpected(std::move(*pending));
  return std::unexpected(Error::protocol(name + " attestation keys: no base URL"));
}

}  // namespace zolt_client::net

namespace zolt_client {

namespace {
bool has_kid(const std::vector<zolt_proto::HomeKey>& keys, std::string_view kid) {
  return std::any_of(keys.begin(), keys.end(), [&](const auto& k) { return k.kid == kid; });
}
}  // namespace

// Returns a copy of the key list. After a fetch the list may still lack kid, so the caller has to
// look it up in the result.
std::expected<zolt_proto::HomeKeys, Error> home_keys_for(State& state, const net::HttpClient& http,
                                                         std::string_view home, std::string_view kid) {
  const std::string name(home);
  // A pin is final: for a pinned home an unknown kid is refused here, and neither the remembered
  // keys nor the network is tried.
  if (auto it = state.config.pinned_home_keys.find(name); it != state.config.pinned_home_keys.end()) {
    if (has_kid(it->second, kid)) return zolt_proto::HomeKeys{name, it->second};
    return std::unexpected(Error::security(name + " attestation signed with key " + std::string(kid) +
                                           ", which this build does not trust"));
  }
  if (auto it = state.home_keys.find(name); it != state.home_keys.end() && has_kid(it->second.keys, kid))
    return it->second;
  auto fetched = net::fetch_home_keys(http, state.config, home);
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  // A first fetch is stored whole; later ones add just the new kids. With k1 stored and k1, k2
  // fetched, the stored k1 stays as it was and k2 is appended.
  auto [it, inserted] = state.home_keys.try_emplace(name, *fetched);
  if (!inserted) {
    for (auto& key : fetched->keys)
      if (!has_kid(it->second.keys, key.kid)) it->second.keys.push_back(std::move(key));
  }
  return it->second;
}

}  // namespace zolt_client
