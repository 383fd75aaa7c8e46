#pragma once
// The home key document "/.well-known/zolt-home.json", fetched from each of a home's base URLs
// and merged, and the lookup every attestation check goes through.

#include <expected>
#include <string>
#include <string_view>

#include "zolt_client/base/error.hpp"
#include "zolt_client/net/config.hpp"
#include "zolt_client/net/http.hpp"
#include "zolt_client/state/fwd.hpp"
#include "zolt_proto/records.hpp"

namespace zolt_client::inline state {

// The standard reason phrase of a status, "<unknown status code>" when it has none.
std::string_view reason_phrase(std::uint16_t status);

// Tries every base URL in order; the first URL that gives a key id wins it. A document naming
// another home fails the whole fetch with Security.
[[nodiscard]] std::expected<zolt_proto::HomeKeys, Error> fetch_home_keys(const net::HttpClient& http,
                                                                         const net::Config& config,
                                                                         std::string_view home);

// The keys to check an attestation of `home` signed with `kid`: built-in keys, else the cache,
// else a fetch merged into the cache (not saved here). The caller holds the client-state lock.
[[nodiscard]] std::expected<zolt_proto::HomeKeys, Error> home_keys_for(State& state,
                                                                       const net::HttpClient& http,
                                                                       std::string_view home,
                                                                       std::string_view kid);

}  // namespace zolt_client::inline state
