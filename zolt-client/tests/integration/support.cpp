/*
 * Builds the world the integration tests run in: a test server, accounts on it, enrolled devices
 * with real MLS engines, and groups made between them. Enrolment signs in, has the home attest the
 * device's keys, and wraps state, engine and client into a Device. The group and message helpers
 * then drive that Device through the ordinary network calls, and what one device sends is read
 * from another's inbox. Fault rules and new accounts go through the server's admin address
 * instead. The helpers that expect exactly one waiting item need the inbox to be empty beforehand.
 */
#include "support.hpp"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <variant>
#include <vector>

#include "crypto/crypto.hpp"
#include "zolt_client/net/calls.hpp"
#include "zolt_client/state/database.hpp"
#include "zolt_client/state/home_keys.hpp"
#include "zolt_core/conversation.hpp"
#include "zolt_proto/attestation.hpp"
#include "zolt_proto/clock.hpp"
#include "zolt_proto/encoding.hpp"
#include "zolt_proto/signing.hpp"

namespace integration {

using zolt_client::Error;
namespace net = zolt_client::net;

namespace {

const net::HttpClient& plain_http() {
  static const net::HttpClient http = net::api_http_client();
  return http;
}

// The device folders this process made, removed when it ends: every case runs as a process of
// its own, so folders left behind would fill the temporary folder run after run.
class Folders {
 public:
  // The error_code overload keeps a folder that cannot be removed from throwing out of the
  // destructor, and the loop goes on to the next one.
  ~Folders() {
    for (const auto& dir : made_) {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  }
  void add(std::filesystem::path dir) {
    std::lock_guard lock(m_);
    made_.push_back(std::move(dir));
  }

 private:
  std::mutex m_;
  std::vector<std::filesystem::path> made_;
};
// At namespace scope, so it outlives every static that holds a device.
Folders folders;

// The process id separates processes running at the same time and the counter separates folders
// within one: process 4711 gets names ending in 4711-0, then 4711-1.
std::filesystem::path new_folder() {
  static std::atomic<int> counter{0};
  auto dir = std::filesystem::temp_directory_path() /
             ("zolt-integ-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  // Process ids are reused, so a folder of the same name may remain from an earlier run; a device
  // must not start with its files.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  folders.add(dir);
  return dir;
}

crypto::Bytes bytes_of(const std::string& text) {
  return crypto::Bytes(text.begin(), text.end());
}

}  // namespace

std::string text_of(crypto::ByteView bytes) {
  return std::string(bytes.begin(), bytes.end());
}

std::unique_ptr<TestServer> TestServer::start(const std::vector<std::string>& args) {
  auto server = zolt_testserver::Server::start(args);
  if (!server) return nullptr;
  // The client configuration is derived from the environment the server reports about itself, so
  // devices talk to this server instance.
  net::Environment env(server->info().env.begin(), server->info().env.end());
  auto config = net::config_from_env(env);
  return std::unique_ptr<TestServer>(new TestServer(std::move(*server), std::move(config)));
}

// The server starts on the first call and is kept for the whole process. A failed start is kept
// too: later calls return the same null pointer and do not try again.
const TestServer* shared_server() {
  static const std::unique_ptr<TestServer> server =
      TestServer::start({"--account", "first@zolt.test:first-pw", "--account", "other@other.test:other-pw"});
  return server.get();
}

// A refusal comes back as status and body text, such as "404 no such path", so a test can print
// the server's own words.
std::expected<nlohmann::json, std::string> TestServer::admin(std::string_view method, std::string_view path,
                                                             const nlohmann::json& body) const {
  net::HttpRequest request;
  request.method = std::string(method);
  request.url = info().admin + std::string(path);
  // A null body means a request with neither content nor content type, as for the GET and DELETE
  // calls.
  if (!body.is_null()) {
    request.headers = {{"content-type", "application/json"}};
    request.body = bytes_of(body.dump());
  }
  auto reply = plain_http().send(request);
  if (!reply) return std::unexpected(reply.error().to_string());
  const std::string text = text_of(reply->body);
  if (!net::is_success(reply->status)) return std::unexpected(std::to_string(reply->status) + " " + text);
  // With exceptions turned off, bad input gives a discarded value instead of a throw. An empty
  // reply counts as bad input, so a success status alone is not enough to return a value.
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return std::unexpected("not JSON: " + text);
  return parsed;
}

// Throws on refusal, because a test that went on without its rule would check the wrong behaviour.
void TestServer::fault(nlohmann::json rule) const {
  auto r = admin("POST", "/faults", rule);
  if (!r) throw std::runtime_error("fault rule refused: " + r.error());
}

void TestServer::clear_faults() const {
  (void)admin("DELETE", "/faults");
}

// One counter serves all prefixes: "alice" then "bob" on a fresh process gives alice0 and bob1.
// The password is the name plus "-pw", and enroll builds it again from the name, so both places
// must keep the same form.
std::string TestServer::new_account(std::string_view prefix) const {
  static std::atomic<int> counter{0};
  std::string name = std::string(prefix) + std::to_string(counter++);
  auto r = admin("POST", "/accounts", {{"home", kHome}, {"username", name}, {"password", name + "-pw"}});
  if (!r) throw std::runtime_error("account refused: " + r.error());
  return name;
}

std::expected<std::string, Error> sign_in(const net::HttpClient& http, std::string_view home_base,
                                          std::string_view username, std::string_view password) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = std::string(home_base) + "/api/v1/user/login";
  request.headers = {{"content-type", "application/json"}};
  request.body = bytes_of(nlohmann::json{{"username", username}, {"password", password}}.dump());
  auto reply = http.send(request);
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto doc = net::read_json<nlohmann::json>(*reply);
  if (!doc) return std::unexpected(std::move(doc.error()));
  // The token is looked for at data.access_token. Each level is checked before it is indexed, so a
  // reply of another shape leaves a null pointer and becomes a protocol error. The pointer refers
  // into doc and is valid only while doc lives.
  const auto* token =
      doc->contains("data") && (*doc)["data"].is_object() && (*doc)["data"].contains("access_token")
          ? &(*doc)["data"]["access_token"]
          : nullptr;
  if (!token || !token->is_string()) return std::unexpected(Error::protocol("sign-in reply without a token"));
  return token->get<std::string>();
}

// Fails at the first step that goes wrong and returns that step's error. The account must already
// exist with the password form used by new_account. A key_packages of 0 still uploads, with an
// empty list.
std::expected<Device, Error> enroll(const TestServer& server, std::string_view username,
                                    std::string_view device_name, int key_packages) {
  const net::Config& config = server.config();
  const std::string home(kHome);
  const std::string id = std::string(username) + "@" + home + "/" + std::string(device_name);
  const net::HttpClient http = net::api_http_client();

  auto token = sign_in(http, net::home_url(config, home).value(), username, std::string(username) + "-pw");
  if (!token) return std::unexpected(std::move(token.error()));

  crypto::SecretBytes seed = crypto::to_secret(crypto::random_bytes(32));
  auto key = zolt_proto::signing_key_from_bytes(seed);
  if (!key) return std::unexpected(Error::from_proto(key.error()));
  auto mls = zolt_client::CoreMls::create(id);
  if (!mls) return std::unexpected(std::move(mls.error()));

  // Only the public halves of the two keys go to the home. The body is kept after the request
  // because the attested keys are compared with it below.
  net::RegisterDeviceBody body{std::string(device_name), zolt_proto::public_key_b64(*key),
                               zolt_proto::b64_encode((*mls)->signature_public_key()), std::nullopt};
  auto attestation = net::request_attestation(http, net::home_url(config, home).value(), *token, body);
  if (!attestation) return std::unexpected(std::move(attestation.error()));
  auto keys = zolt_client::state::fetch_home_keys(http, config, home);
  if (!keys) return std::unexpected(std::move(keys.error()));
  auto checked = zolt_proto::verify_attestation(*attestation, *keys, zolt_proto::unix_now());
  if (!checked) return std::unexpected(Error::from_proto(checked.error()));
  // The signature check shows that the home issued the attestation; this comparison ties it to the
  // keys just made here.
  if (checked->auth_key != body.auth_key || checked->mls_key != body.mls_key)
    return std::unexpected(Error::security("the home attested other keys"));

  zolt_client::State state;
  state.device_id = id;
  state.auth_secret = std::move(seed);
  // The state and the Device share one engine, so a group changed through device.mls is also what
  // the state sees and saves.
  state.mls = *mls;
  state.attestation = *attestation;
  state.home_keys[home] = std::move(*keys);
  state.config = config;
  Device device;
  device.dir = new_folder();
  state.file = zolt_client::StateFile::create(device.dir, crypto::random_bytes(32));
  // The state moves into the handle here; from now on it is reached through device.state().
  auto handle = zolt_client::ClientHandle::create(std::move(state), config.api);
  if (!handle) return std::unexpected(std::move(handle.error()));
  device.handle = std::move(*handle);
  device.mls = *mls;

  if (auto registered = net::register_device(device.client(), *attestation); !registered)
    return std::unexpected(std::move(registered.error()));
  std::vector<std::string> packages;
  for (int i = 0; i < key_packages; ++i) {
    auto kp = device.mls->core().key_package();
    if (!kp) return std::unexpected(Error::from_core_text(kp.error().display()));
    packages.push_back(zolt_proto::b64_encode(*kp));
  }
  // Saved before the upload: the private parts of the packages live in the engine, and a welcome
  // made for an uploaded package can be opened only with them.
  if (auto saved = device.state().save(); !saved) return std::unexpected(std::move(saved.error()));
  if (auto up = net::upload_key_packages(device.client(), std::move(packages)); !up)
    return std::unexpected(std::move(up.error()));
  return device;
}

// ADD_FAILURE records the failure without stopping the test, and it is not a fatal one, so
// HasFatalFailure() stays false. The caller gets an empty Device and has to check before using it.
Device enroll_or_fail(const TestServer& server, std::string_view username, std::string_view device,
                      int key_packages) {
  auto d = enroll(server, username, device, key_packages);
  if (!d) ADD_FAILURE() << "enrolling " << username << "/" << device << ": " << d.error().to_string();
  return d ? std::move(*d) : Device{};
}

// Builds a second Device from what the file holds, so changes made since the last save are absent.
// The device passed in stays usable, and both refer to the same folder and file.
std::expected<Device, std::string> reopen(const Device& device) {
  const zolt_client::State& before = device.state();
  if (!before.file) return std::unexpected("no state file");
  auto plaintext = zolt_client::read_saved_state(*before.file);
  if (!plaintext) return std::unexpected(plaintext.error().to_string());
  // Two layers of result: the outer one reports a failed read, the inner one is empty when there
  // is no file.
  if (!*plaintext) return std::unexpected("the state file is gone");
  std::shared_ptr<zolt_client::CoreMls> core;
  auto restored = zolt_client::restore_state(
      **plaintext, *before.file,
      [&](crypto::ByteView blob)
          -> std::expected<std::shared_ptr<zolt_client::MlsAccess>, zolt_client::MlsError> {
        auto engine =
            zolt_client::CoreMls::restore(before.device_id, before.mls->signature_public_key(), blob);
        if (!engine) return std::unexpected(engine.error());
        // The restored state holds the engine only as MlsAccess, while Device needs the concrete
        // CoreMls to reach core(), so the callback keeps a second pointer to it.
        core = *engine;
        return *engine;
      });
  if (!restored) return std::unexpected(restored.error().to_string());
  auto handle = zolt_client::ClientHandle::create(std::move(*restored), before.config.api);
  if (!handle) return std::unexpected(handle.error().to_string());
  Device out;
  out.handle = std::move(*handle);
  out.mls = std::move(core);
  out.dir = device.dir;
  return out;
}

// Items are acknowledged before the caller looks at them, so they cannot be fetched again if
// processing fails afterwards. If the acknowledgement fails, the caller gets the error and not the
// items.
std::expected<std::vector<net::InboxItem>, Error> take_inbox(const Device& device) {
  auto inbox = net::fetch_inbox(device.client(), 0);
  if (!inbox) return std::unexpected(std::move(inbox.error()));
  std::vector<std::int64_t> ids;
  for (const auto& item : inbox->items) ids.push_back(item.id);
  if (auto acked = net::ack_inbox(device.client(), std::move(ids)); !acked)
    return std::unexpected(std::move(acked.error()));
  return std::move(inbox->items);
}

// The owner claims one key package per member, adds them all in a single commit, sends the
// welcome, and each member joins from its inbox. With two members, all three devices end in epoch
// 1. Only the welcome is sent, since no one but the owner was in the group before the commit.
std::expected<crypto::Bytes, std::string> start_group(const Device& owner,
                                                      const std::vector<const Device*>& members) {
  std::vector<crypto::Bytes> packages;
  std::vector<std::string> to;
  for (const Device* m : members) {
    auto claimed = net::claim_key_packages(owner.client(), m->state().my_user_id(), m->id());
    if (!claimed) return std::unexpected("claim: " + claimed.error().to_string());
    // One named device was asked for, so anything other than one entry means there is no package
    // to add it with.
    if (claimed->devices.size() != 1) return std::unexpected("no key package of " + m->id());
    auto bytes = zolt_proto::b64_decode(claimed->devices[0].key_package);
    if (!bytes) return std::unexpected("key package is not base64");
    packages.push_back(std::move(*bytes));
    to.push_back(m->id());
  }
  auto& core = owner.mls->core();
  auto group = core.create_conversation();
  if (!group) return std::unexpected(group.error().display());
  auto commit = group->add_members(core, packages);
  if (!commit || !commit->welcome) return std::unexpected(commit ? "no welcome" : commit.error().display());
  const crypto::Bytes id = group->group_id();
  auto sent = net::send(owner.client(), to, *commit->welcome,
                        net::GroupEpoch{zolt_proto::b64_encode(id), commit->epoch});
  if (!sent) return std::unexpected("send: " + sent.error().to_string());
  // Merged only after the server took the send, because it accepts one commit per group and epoch.
  // Merging first would move the owner to an epoch the others never reach if the send were
  // refused.
  if (auto merged = group->merge_pending(core); !merged) return std::unexpected(merged.error().display());
  add_active_conversation(owner.state(), id);
  for (const Device* m : members) {
    auto items = take_inbox(*m);
    if (!items) return std::unexpected("inbox: " + items.error().to_string());
    // The welcome must be the only item; an older message still waiting makes this fail, and
    // take_inbox has by then removed it.
    if (items->size() != 1)
      return std::unexpected(m->id() + " has " + std::to_string(items->size()) + " items");
    auto welcome = zolt_proto::b64_decode((*items)[0].payload);
    if (!welcome) return std::unexpected("welcome is not base64");
    auto joined = m->mls->core().join(*welcome);
    if (!joined) return std::unexpected(m->id() + " join: " + joined.error().display());
    if (joined->group_id() != id) return std::unexpected("joined another group");
    add_active_conversation(m->state(), id);
  }
  return id;
}

// Takes the single waiting item and decrypts it with the group as the engine holds it now, so the
// device must already be in the sender's epoch.
std::expected<std::string, std::string> receive_text(const Device& device, crypto::ByteView group_id) {
  auto items = take_inbox(device);
  if (!items) return std::unexpected("inbox: " + items.error().to_string());
  if (items->size() != 1)
    return std::unexpected(device.id() + " has " + std::to_string(items->size()) + " items");
  auto message = zolt_proto::b64_decode((*items)[0].payload);
  if (!message) return std::unexpected("payload is not base64");
  auto& core = device.mls->core();
  auto group = core.conversation(group_id);
  if (!group) return std::unexpected(group.error().display());
  auto processed = group->process(core, *message);
  if (!processed) return std::unexpected(processed.error().display());
  auto* app = std::get_if<zolt_core::Processed::Application>(&processed->kind);
  // By this point the message has been processed, so a commit received here is reported as an
  // error although the group has already handled it.
  if (!app) return std::unexpected("not an application message");
  return text_of(app->data);
}

namespace {

// The stored conversation record, whether it is the typed record or still the parsed JSON.
template <class Map>
void mark_active(Map& conversations, const std::string& id) {
  using Record = typename Map::mapped_type;
  Record conversation{};
  // Decided at compile time from the map's record type. The branch not taken is never
  // instantiated, so it may name members the record lacks; this works only because the function is
  // a template.
  if constexpr (requires(Record r) { r.active = true; }) {
    conversation.id = id;
    conversation.active = true;
  } else {
    // Builds the object {"active": true} by hand. The id appears only as the map key here, not as
    // a member.
    Record active{};
    active.kind = jsonrec::Kind::boolean;
    active.boolean = true;
    conversation.kind = jsonrec::Kind::object;
    conversation.members.emplace_back("active", std::move(active));
  }
  // Replaces an entry already stored under this id, including its other fields.
  conversations[id] = std::move(conversation);
}

}  // namespace

// Conversations are keyed by the group id in hex, so bytes 0x01 0x23 become "0123", whereas
// GroupEpoch carries the same id in base64. Only the state in memory changes; a reopened device
// sees the entry once the state has been saved.
void add_active_conversation(zolt_client::State& state, crypto::ByteView group_id) {
  mark_active(state.conversations, zolt_proto::hex_encode(group_id));
}

}  // namespace integration
