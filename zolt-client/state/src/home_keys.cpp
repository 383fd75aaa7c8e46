/*
 * Finds the attestation keys of a home server, for checking something signed under a given key id.
 * home_keys_for looks first at the keys pinned in the config, then at those cached in the state,
 * and only then calls fetch_home_keys, which asks the home's base URLs and merges their answers.
 * What is fetched is added to the cache, so later lookups of the same key id need no network.
 * reason_phrase only serves the error texts.
 */
#include "zolt_client/state/home_keys.hpp"

#include <algorithm>

#include "zolt_client/net/request.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state/state.hpp"

namespace zolt_client::inline state {

namespace {

struct Reason {
  std::uint16_t status;
  std::string_view phrase;
};

// Every status code of the IANA registry that has a reason phrase, ascending.
constexpr Reason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

}  // namespace

// Binary search, so the table must stay in ascending order. A gap is caught by the second test:
// 306 lands on the entry for 307, which does not match, and gives the unknown text.
std::string_view reason_phrase(std::uint16_t status) {
  const auto* it = std::lower_bound(std::begin(kReasons), std::end(kReasons), status,
                                    [](const Reason& r, std::uint16_t s) { return r.status < s; });
  if (it == std::end(kReasons) || it->status != status) return "<unknown status code>";
  return it->phrase;
}

// Asks every base URL in turn and joins the keys, so one base that fails does not hide what
// another publishes. An error comes back only if no base gave a readable document, or at once if
// one names a different home.
std::expected<zolt_proto::HomeKeys, Error> fetch_home_keys(const net::HttpClient& http,
                                                           const net::Config& config, std::string_view home) {
  const std::string name(home);
  std::optional<zolt_proto::HomeKeys> collected;
  // Holds just the latest failure; each new one replaces it, and it is dropped if any base
  // succeeds.
  std::optional<Error> pending;
  auto bases = home_urls(config, home);
  if (!bases) return std::unexpected(std::move(bases.error()));
  for (const std::string& base : *bases) {
    net::HttpRequest request;
    request.url = base + "/.well-known/zolt-home.json";
    auto reply = http.send(request);
    if (!reply) {
      pending = std::move(reply.error());
      continue;
    }
    // Checked before the body, so an error status is reported as such even when its body could not
    // be read.
    if (!net::is_success(reply->status)) {
      pending = Error::protocol(name + " attestation keys: HTTP " + std::to_string(reply->status) + " " +
                                std::string(reason_phrase(reply->status)));
      continue;
    }
    if (reply->body_failed) {
      pending = Error::protocol(name + " attestation keys: " + std::string(net::kUnreadBody));
      continue;
    }
    auto doc = json::read<zolt_proto::HomeKeys>(
        std::string_view(reinterpret_cast<const char*>(reply->body.data()), reply->body.size()));
    if (!doc) {
      pending = Error::protocol(name + " attestation keys: " + std::string(net::kBadBody) + ": " +
                                doc.error().text());
      continue;
    }
    // Unlike the failures above, this ends the whole fetch and discards keys already collected
    // from other bases.
    if (doc->home != name) return std::unexpected(Error::security(name + " published keys for " + doc->home));
    // Set even when the document lists no keys, so an empty but valid answer counts as success.
    if (!collected) collected = zolt_proto::HomeKeys{name, {}};
    for (auto& key : doc->keys) {
      // The first base to give a key id wins; a later key with the same id is ignored, even if its
      // contents differ.
      bool known = std::any_of(collected->keys.begin(), collected->keys.end(),
                               [&](const auto& k) { return k.kid == key.kid; });
      if (!known) collected->keys.push_back(std::move(key));
    }
  }
  if (collected) return std::move(*collected);
  if (pending) return std::unexpected(std::move(*pending));
  // Reached only when the list of base URLs was empty.
  return std::unexpected(Error::protocol(name + " attestation keys: no base URL"));
}

namespace {
bool has_kid(const std::vector<zolt_proto::HomeKey>& keys, std::string_view kid) {
  return std::any_of(keys.begin(), keys.end(), [&](const auto& k) { return k.kid == kid; });
}
}  // namespace

// Success does not promise that kid is in the result: after a fetch the keys are returned without
// looking for it, so the caller must still search for it.
std::expected<zolt_proto::HomeKeys, Error> home_keys_for(State& state, const net::HttpClient& http,
                                                         std::string_view home, std::string_view kid) {
  const std::string name(home);
  // Pinned keys are final for their home: an unlisted key id is a security error, and neither the
  // cache nor the network is asked.
  if (auto it = state.config.pinned_home_keys.find(name); it != state.config.pinned_home_keys.end()) {
    if (has_kid(it->second, kid)) return zolt_proto::HomeKeys{name, it->second};
    return std::unexpected(Error::security(name + " attestation signed with key " + std::string(kid) +
                                           ", which this build does not trust"));
  }
  // A cached home without this kid falls through to a new fetch, which is how a newly published
  // key gets picked up.
  if (auto it = state.home_keys.find(name); it != state.home_keys.end() && has_kid(it->second.keys, kid))
    return it->second;
  // A copy, so that the fetch inside network_wait reads its own config and not the one in state.
  const net::Config config = state.config;
  auto fetched = network_wait(state, [&] { return fetch_home_keys(http, config, home); });
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  // The fetched keys are copied in, not moved, because the merge below still needs them when the
  // home already has an entry. That merge only adds: a cached key is never replaced by a fetched
  // one with the same id, nor removed when the home stops publishing it.
  auto [it, inserted] = state.home_keys.try_emplace(name, *fetched);
  if (!inserted) {
    for (auto& key : fetched->keys)
      if (!has_kid(it->second.keys, key.kid)) it->second.keys.push_back(std::move(key));
  }
  return it->second;
}

}  // namespace zolt_client::inline state
