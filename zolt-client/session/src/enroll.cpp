/*
 * Signs in at an account's home and turns the access token into a working device session.
 * Enrolment makes the keys locally, has the home attest them, checks that attestation, rebuilds
 * the engine under the attested identity, registers with the messaging server, and then fills up
 * key packages and saves. Each step depends on the one before it, and a failure stops the
 * sequence. Requests carrying the password or token go through send_secret, which wipes them once
 * sent. The key package top-up also stands alone, for a state whose lock the caller holds.
 */
#include "zolt_client/session/enroll.hpp"

#include <system_error>

#include "crypto/crypto.hpp"
#include "jsonrec/source.hpp"
#include "jsonrec/writer.hpp"
#include "wiring.hpp"
#include "zolt_client/attachments/checks.hpp"
#include "zolt_client/base/folders.hpp"
#include "zolt_client/base/text.hpp"
#include "zolt_client/engine/mls_core.hpp"
#include "zolt_client/net/calls.hpp"
#include "zolt_client/net/records.hpp"
#include "zolt_client/net/request.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/home_keys.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/state/state_file.hpp"
#include "zolt_proto/attestation.hpp"
#include "zolt_proto/clock.hpp"
#include "zolt_proto/encoding.hpp"
#include "zolt_proto/identity.hpp"
#include "zolt_proto/signing.hpp"

namespace zolt_client::inline session {
namespace {

// Overwrites before clearing, because clear only resets the length and leaves the characters in
// the buffer. Only the current buffer is covered, so a string holding a secret must not have been
// reallocated while it grew.
void wipe(std::string& s) {
  crypto::wipe(s.data(), s.size());
  s.clear();
}
void wipe(crypto::Bytes& b) {
  crypto::wipe(b.data(), b.size());
  b.clear();
}

// Sends a request that carries a secret (the bearer token, the password) and wipes the request's
// copies of it afterwards.
std::expected<net::HttpReply, Error> send_secret(const net::HttpClient& http, net::HttpRequest& request) {
  // The wipe follows success and failure alike and empties every header value as well as the body.
  // A request can therefore be sent only once, and a retry has to build a new one.
  auto reply = http.send(request);
  for (auto& [name, value] : request.headers) wipe(value);
  wipe(request.body);
  return reply;
}

// The result holds a copy of the token, so send it through send_secret, which wipes that copy.
net::HttpRequest bearer_request(std::string method, std::string url, std::string_view token) {
  net::HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  std::string auth = "Bearer ";
  auth.append(token);
  r.headers.emplace_back("authorization", std::move(auth));
  return r;
}

// The account's picture at the home, as base64; none whenever anything on the way fails.
std::optional<std::string> home_picture(const net::HttpClient& http, const net::Config& config,
                                        std::string_view home, std::string_view token) {
  auto url_of_home = net::home_url(config, home);
  if (!url_of_home) return std::nullopt;
  const std::string base = std::move(*url_of_home);
  auto request = bearer_request("GET", base + "/api/v1/me", token);
  request.headers.emplace_back("accept", "application/json");
  auto reply = send_secret(http, request);
  if (!reply || !net::is_success(reply->status) || reply->body_failed) return std::nullopt;
  auto doc = jsonrec::parse_value(
      std::string_view(reinterpret_cast<const char*>(reply->body.data()), reply->body.size()));
  if (!doc) return std::nullopt;
  // The account is the "data" member when the reply has one, and otherwise the whole document.
  const nlohmann::json* account = &*doc;
  if (doc->is_object() && doc->contains("data")) account = &(*doc)["data"];
  if (!account->is_object() || !account->contains("avatar")) return std::nullopt;
  auto url = net::home_picture_url((*account)["avatar"]);
  // The picture's address comes from the reply, so it is followed only when it belongs to this
  // home.
  if (!url || !net::url_belongs_to_home(*url, base, home)) return std::nullopt;

  // A new request without the authorization header: the token is not sent to the picture's
  // address.
  net::HttpRequest get;
  get.url = *url;
  auto picture = http.send(get);
  if (!picture || !net::is_success(picture->status) || picture->body_failed) return std::nullopt;
  // The size is checked on the received body, and exactly 4194304 bytes still passes. The content
  // itself must be recognised as an image, whatever type the reply declares.
  if (picture->body.size() > kHomePictureMaxBytes || !attachments::sniff_image(picture->body))
    return std::nullopt;
  return zolt_proto::b64_encode(picture->body);
}

// The attestation from the first of the home's base URLs that answers other than 5xx.
std::expected<zolt_proto::SignedAttestation, Error> attest(const net::HttpClient& http,
                                                           const net::Config& config, std::string_view home,
                                                           std::string_view token,
                                                           const net::RegisterDeviceBody& body) {
  auto bases = net::home_urls(config, home);
  if (!bases) return std::unexpected(std::move(bases.error()));
  // Keeps the latest failure while the loop moves on, so the caller learns why the last address
  // tried did not work.
  std::optional<Error> last;
  for (const std::string& base : *bases) {
    // Built anew for each address, because send_secret has wiped the previous one.
    auto request = bearer_request("POST", base + "/api/zolt/attest", token);
    request.headers.emplace_back("content-type", "application/json");
    request.body = net::json_body(body);
    auto reply = send_secret(http, request);
    if (!reply) {
      last = std::move(reply.error());
      continue;
    }
    if (reply->status >= 500 && reply->status <= 599) {
      last = net::check_response(*reply);
      continue;
    }
    // Any other status ends the search, refusals included: after a 503 from the first address, a
    // 403 from the second is final and a third is not asked.
    return net::read_json<zolt_proto::SignedAttestation>(*reply);
  }
  // No stored error means the list of addresses was empty and nothing was tried.
  return std::unexpected(last ? std::move(*last) : Error::network("no address for " + std::string(home)));
}

}  // namespace

// An upload of an empty list serves as the question of how many packages the server holds. With 12
// available, 50 - 12 = 38 are made; with 20, none are and nothing is saved.
std::expected<void, Error> top_up_key_packages(const net::Client& client, State& state, bool* saved) {
  // Both requests wait without the lock where the caller allows it: the new packages' private
  // parts are on disk before the second goes out.
  auto count = network_wait(state, [&] { return net::upload_key_packages(client, {}); });
  if (!count) return std::unexpected(std::move(count.error()));
  if (count->available >= kKeyPackageLow) return {};
  // Checked only once packages are needed, so a state without an engine still succeeds while the
  // server holds enough.
  if (!state.mls) return std::unexpected(Error::crypto("no MLS engine"));
  std::vector<std::string> packages;
  for (std::uint64_t i = count->available; i < kKeyPackageTarget; ++i) {
    auto kp = state.mls->key_package();
    if (!kp) return std::unexpected(Error::from_core_text(kp.error()));
    packages.push_back(zolt_proto::b64_encode(*kp));
  }
  if (auto s = state.save(); !s) return std::unexpected(std::move(s.error()));
  // Set before the upload, so a caller sees that state is on disk even when the upload then fails.
  // enroll_device relies on this to clean up.
  if (saved) *saved = true;
  auto up = network_wait(state, [&] { return net::upload_key_packages(client, std::move(packages)); });
  if (!up) return std::unexpected(std::move(up.error()));
  return {};
}

std::expected<std::string, Error> home_login(const net::HttpClient& http, const net::Config& config,
                                             std::string_view home, std::string_view username,
                                             std::string_view password) {
  auto base = net::home_url(config, home);
  if (!base) return std::unexpected(std::move(base.error()));
  // Members by name, as the JSON writer orders an object: "password" first.
  std::string text;
  text.reserve(6 * (password.size() + username.size()) + 64);  // never grows, leaving no copy behind
  jsonrec::Writer w(text);
  w.begin_object();
  w.key("password");
  w.string(password);
  w.key("username");
  w.string(username);
  w.end_object();
  net::HttpRequest request;
  request.method = "POST";
  request.url = std::move(*base) + "/api/v1/user/login";
  request.headers = {{"accept", "application/json"}, {"content-type", "application/json"}};
  // This makes a second copy of the password. The text is wiped on the next line and the body by
  // send_secret after sending.
  request.body.assign(text.begin(), text.end());
  wipe(text);
  auto reply = send_secret(http, request);
  if (!reply) return std::unexpected(std::move(reply.error()));

  if (reply->body_failed)
    return std::unexpected(Error::protocol("home login: " + std::string(net::kUnreadBody)));
  auto token = home_login_token(
      std::string_view(reinterpret_cast<const char*>(reply->body.data()), reply->body.size()));
  // The token is in a string of its own by now, so the reply that carried it can be wiped.
  wipe(reply->body);
  return token;
}

std::expected<std::string, Error> home_login_token(std::string_view body) {
  auto doc = jsonrec::parse_value(body);
  if (!doc) return std::unexpected(Error::protocol("home login: " + std::string(net::kBadBody)));
  nlohmann::json* holder = &*doc;
  // When "data" is present only it is searched, and a token beside it is ignored. A "data" that is
  // not an object counts as no token.
  if (doc->is_object() && doc->contains("data")) holder = &(*doc)["data"];
  std::string token;
  if (holder->is_object()) {
    auto it = holder->find("access_token");
    // Moves the string out of the parsed document instead of making another copy of the secret.
    if (it != holder->end() && it->is_string()) token = std::move(it->get_ref<std::string&>());
  }
  if (!token.empty()) return token;
  std::string message = "sign-in failed";
  if (doc->is_object()) {
    // "error" is read from the top level and is itself a string of JSON. An error of
    // "{"message":"bad password"}" gives "bad password", while plain text that does not parse
    // leaves the default message.
    auto err = doc->find("error");
    if (err != doc->end() && err->is_string()) {
      auto inner = jsonrec::parse_value(err->get_ref<const std::string&>());
      if (inner && inner->is_object()) {
        auto m = inner->find("message");
        if (m != inner->end() && m->is_string()) message = m->get<std::string>();
      }
    }
  }
  return std::unexpected(Error::not_authorized(std::move(message)));
}

// "Work Laptop" becomes "worklaptop-" and six random digits. The result has at most 24 + 1 + 6 =
// 31 characters, and the digits keep devices with the same label apart.
std::string device_part(std::string_view label) {
  std::string part = text::keep_id_chars(label, kDeviceLabelChars);
  for (char& c : part)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (part.empty()) part = "device";
  return part + "-" + random_hex(3);
}

std::expected<state::ClientHandle, Error> enroll_device(const net::Config& config,
                                                        const std::filesystem::path& data_dir,
                                                        std::string_view home, std::string_view token,
                                                        std::string_view label, crypto::ByteView vault_key) {
  if (!zolt_proto::check_home(home))
    return std::unexpected(Error::invalid(std::string(home) + " is not a home domain"));
  // Chosen once and used in the placeholder identity, the request and the comparison with the
  // attestation. A new attempt gets other digits.
  const std::string device = device_part(label);

  if (auto made = make_private_folders(data_dir); !made) return std::unexpected(std::move(made.error()));
  StateFile file = StateFile::create(data_dir, vault_key);
  // Refused before any key is made or request sent, so an existing device is left as it was.
  if (file.exists()) return std::unexpected(Error::invalid(std::string(kAlreadySignedIn)));

  const net::HttpClient http = net::api_http_client();
  zolt_proto::HomeKeys keys;
  // Pinned keys take precedence, and the home is then not asked for its keys at all.
  if (auto pinned = config.pinned_home_keys.find(std::string(home));
      pinned != config.pinned_home_keys.end()) {
    keys = zolt_proto::HomeKeys{std::string(home), pinned->second};
  } else {
    auto fetched = state::fetch_home_keys(http, config, home);
    if (!fetched) return std::unexpected(std::move(fetched.error()));
    keys = std::move(*fetched);
  }

  const zolt_proto::SigningKey signing = zolt_proto::generate_signing_key();
  // The account's user name is known only from the attestation, yet the engine's public key must
  // be in the request for it. The engine therefore starts under a placeholder user.
  const std::string pending = "pending@" + std::string(home) + "/" + device;
  auto provisional = CoreMls::create(pending);
  if (!provisional) return std::unexpected(std::move(provisional.error()));
  const crypto::Bytes mls_public = (*provisional)->signature_public_key();
  const net::RegisterDeviceBody body{device, zolt_proto::public_key_b64(signing),
                                     zolt_proto::b64_encode(mls_public), std::nullopt};

  auto attestation = attest(http, config, home, token, body);
  if (!attestation) return std::unexpected(std::move(attestation.error()));
  auto checked = zolt_proto::verify_attestation(*attestation, keys, zolt_proto::unix_now());
  if (!checked) return std::unexpected(Error::from_proto(checked.error()));
  // A valid signature only shows that the home signed something. These comparisons tie it to the
  // keys made above, since an attestation for another device would verify as well. The user is not
  // compared, because the home is the one that names it.
  if (checked->device != device || checked->auth_key != body.auth_key || checked->mls_key != body.mls_key ||
      checked->home != home)
    return std::unexpected(Error::security("home attested different keys than requested"));
  const std::string identity = checked->user + "@" + checked->home + "/" + checked->device;

  // The engine's credential now carries the attested identity; the key pair stays the same.
  auto store = (*provisional)->export_state();
  if (!store) return std::unexpected(Error::from_core_text(std::move(store.error())));
  auto engine = wiring::engine(identity, mls_public, *store);
  if (!engine) return std::unexpected(Error::from_core_text(std::move(engine.error())));
  // The provisional engine is released once its state lives on in the new one, leaving a single
  // engine for the key pair.
  provisional->reset();

  State state;
  state.device_id = identity;
  state.auth_secret = signing.seed();
  state.mls = *engine;
  state.attestation = *attestation;
  // Kept in the state for later checks. The keys are moved, so this has to come after the
  // verification above.
  state.home_keys[std::string(home)] = std::move(keys);
  state.config = config;
  state.file = std::move(file);
  auto handle = wiring::open_session(std::move(state));
  if (!handle) return std::unexpected(std::move(handle.error()));

  // A failure here returns before this function's first save, so there is no cleanup to do.
  if (auto registered = net::register_device(*handle->client, *attestation); !registered)
    return std::unexpected(std::move(registered.error()));

  // Fetched before the lock is taken. A missing picture does not fail the enrolment.
  auto picture = home_picture(http, config, home, token);
  std::lock_guard lock(handle->state->lock);
  State& st = handle->state->state;
  if (picture) st.rich.profile.from_home = std::move(*picture);
  // Nobody else holds this state yet; the top-up's requests wait without its lock all the same.
  ReleaseAtNetwork release(st);

  // Tells the cleanup below whether a state database may exist. The top-up sets it once its own
  // save has succeeded.
  bool saved = false;
  auto ready = top_up_key_packages(*handle->client, st, &saved);
  if (ready) {
    // Set before the save, so that one failing partway is cleaned up too. The save is needed even
    // after a successful top-up, which writes nothing when the server already holds enough
    // packages.
    saved = true;
    if (auto s = st.save(); !s) ready = std::unexpected(std::move(s.error()));
  }
  if (!ready) {
    // Nothing half-enrolled stays behind to block the next sign-in.
    if (saved && st.file) (void)remove_state_file(*st.file);
    return std::unexpected(std::move(ready.error()));
  }
  return std::move(*handle);
}

}  // namespace zolt_client::inline session
