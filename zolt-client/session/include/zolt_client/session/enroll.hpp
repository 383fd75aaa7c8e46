#pragma once
// A new device of an account: the home's sign-in, then the enrolment that turns its access token
// into keys the home attested, a registration with the messaging server, key packages and the
// first save of its state.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "crypto/bytes.hpp"
#include "zolt_client/base/error.hpp"
#include "zolt_client/net/config.hpp"
#include "zolt_client/net/http.hpp"
#include "zolt_client/state/client.hpp"
#include "zolt_client/state/fwd.hpp"

namespace zolt_client::inline session {

inline constexpr std::string_view kAlreadySignedIn = "this device is already signed in; sign out first";
// The device part keeps at most this many characters of the label.
inline constexpr std::size_t kDeviceLabelChars = 24;
// Key packages: topped up to kKeyPackageTarget whenever the server holds fewer than kKeyPackageLow.
inline constexpr std::uint64_t kKeyPackageLow = 20;
inline constexpr std::uint64_t kKeyPackageTarget = 50;
// A picture from the home larger than this is not kept.
inline constexpr std::size_t kHomePictureMaxBytes = 4 << 20;

// Asks the server how many key packages it holds for this device and, below kKeyPackageLow, makes
// the rest up to kKeyPackageTarget. The state is saved before the upload, so a package the server
// hands out always has its private parts in the state database; `saved` (when given) tells whether
// that save happened. The caller holds the client-state lock.
[[nodiscard]] std::expected<void, Error> top_up_key_packages(const net::Client& client, State& state,
                                                             bool* saved = nullptr);

// The home's password sign-in: a POST of {"password","username"} to "{home base}/api/v1/user/login".
// Only the reply body decides, whatever its status: its (or its "data" member's) non-empty
// "access_token", else NotAuthorized with the message the home gave ("sign-in failed" when it gave
// none). A body that is not JSON is Protocol "home login: {}". The token is a secret: the caller
// wipes it. Nothing of the password outlives the call in memory this code owns.
[[nodiscard]] std::expected<std::string, Error> home_login(const net::HttpClient& http,
                                                           const net::Config& config, std::string_view home,
                                                           std::string_view username,
                                                           std::string_view password);

// What the home's sign-in reply body says: the access token, or the failure as `home_login` gives it.
[[nodiscard]] std::expected<std::string, Error> home_login_token(std::string_view body);

// The device part of a new identity: the label's ASCII letters, digits and "-" (at most 24, lower
// case; "device" when none), "-" and 6 random hex digits.
std::string device_part(std::string_view label);

// Enrols this computer as a device of the account the token signs in: checks the home's name,
// refuses a data folder that already holds a stored state, makes the request-signing key and the MLS
// engine, has the home attest them (each of the home's base URLs in turn while they fail to answer
// or answer 5xx), checks the attestation against the home's keys, registers it with the messaging
// server, takes the home's picture when it has one, tops up the key packages and saves the state
// under `vault_key`. The state database exists only when the enrolment succeeded: a failure after
// its first save removes it again, so the next attempt starts clean.
[[nodiscard]] std::expected<state::ClientHandle, Error> enroll_device(
    const net::Config& config, const std::filesystem::path& data_dir, std::string_view home,
    std::string_view token, std::string_view label, crypto::ByteView vault_key);

}  // namespace zolt_client::inline session
