// status, sign_in and sign_out against the loopback test server's home and messaging server.
#include "app/lib/session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "server_support.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_client/base/text.hpp"
#include "zolt_client/kt/monitor.hpp"
#include "zolt_client/net/calls.hpp"
#include "zolt_client/state/database.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_proto/encoding.hpp"

namespace {

using app_test::Device;
using app_test::ServerTest;

using app_test::bad;

bool file_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

// Whether the messaging server still counts the device as active.
bool device_active(app_test::Server& server, const std::string& id) {
  const nlohmann::json all = server.admin("GET", "/devices");
  for (const auto& d : all["devices"])
    if (d["device"] == id) return d["active"].get<bool>();
  return false;
}

TEST_F(ServerTest, StatusWithoutAStateFileCreatesNoKey) {
  Device d(*server, dir.path());
  auto s = d.status();
  EXPECT_EQ(s, nlohmann::json::parse(R"({"signed_in":false,"account":null,"device":null,"fingerprint":null,)"
                                     R"("insecure_storage":false,"version":"0.14.9","api":")" +
                                     server->info().api + R"(","older_copy":false})"));
  EXPECT_EQ(d.keys->reads, 0);
  EXPECT_FALSE(file_exists(dir.path() / "vault.key"));
}

TEST_F(ServerTest, SignInEnrolsAndStatusReportsTheDevice) {
  const std::string user = server->new_account("ann");
  Device d(*server, dir.path() / "data");
  const std::uint64_t before = d.backend->state().generation;
  ASSERT_EQ(d.sign_in(user, "Work Laptop!"), "null");
  EXPECT_EQ(d.backend->state().generation, before + 1);
  auto s = d.status();
  EXPECT_TRUE(s["signed_in"].get<bool>());
  EXPECT_EQ(s["account"], user + "@zolt.test");
  const std::string device = s["device"];
  EXPECT_TRUE(device.starts_with(user + "@zolt.test/worklaptop-")) << device;
  EXPECT_EQ(device.size(), (user + "@zolt.test/worklaptop-").size() + 6);
  EXPECT_EQ(s["fingerprint"].get<std::string>().size(), 39u);
  EXPECT_FALSE(s["insecure_storage"].get<bool>());
  EXPECT_TRUE(zolt_client::state_stored(dir.path() / "data"));
  EXPECT_TRUE(device_active(*server, device));
  // the server holds the topped-up key packages of the device
  auto session = d.backend->state().current_session();
  ASSERT_TRUE(session);
  auto count = zolt_client::net::upload_key_packages(*session->client, {});
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(count->available, 50u);
  // a second status answers from the session: no new generation
  d.status();
  EXPECT_EQ(d.backend->state().generation, before + 1);
  EXPECT_EQ(d.sign_in(user), bad("already signed in"));
}

TEST_F(ServerTest, SignInLogsNoSecret) {
  std::vector<std::string> lines;
  std::mutex m;
  zolt_client::log::set_sink([&](zolt_client::log::Level, std::string_view target, std::string_view text) {
    std::lock_guard l(m);
    lines.push_back(std::string(target) + ": " + std::string(text));
  });
  const std::string user = server->new_account("secretive");
  Device d(*server, dir.path());
  // a failed login and a failed enrolment step log too, if anything logs at all
  EXPECT_FALSE(d.call("sign_in",
                      {{"home", "zolt.test"}, {"username", user}, {"password", "wrong-pw"}, {"label", "x"}}));
  server->fault({{"path", "/v1/devices"}, {"status", 500}});
  EXPECT_FALSE(d.sign_in(user));
  ASSERT_EQ(d.sign_in(user), "null");
  const std::string vault_key = d.keys->entry.value_or("missing");
  std::string seed;
  {
    auto session = d.backend->state().current_session();
    ASSERT_TRUE(session);
    std::lock_guard lock(session->state->lock);
    seed = zolt_proto::b64_encode(session->state->state.auth_secret);
  }
  ASSERT_EQ(d.call("sign_out"), "null");
  zolt_client::log::set_sink(nullptr);

  const std::string secrets[] = {user + "-pw", "wrong-pw", vault_key, seed, "Bearer", "access_token"};
  for (const auto& line : lines)
    for (const auto& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

TEST_F(ServerTest, SignInRefusesBadArgumentsAndHomesBeforeSendingAnything) {
  Device d(*server, dir.path());
  server->fault({{"path", "/zolt.test/api/v1/user/login"}, {"count", 100}});
  EXPECT_EQ(d.call("sign_in", {{"home", "zolt.test"}, {"username", "u"}, {"password", "p"}}),
            bad("invalid args `label` for command `sign_in`: command sign_in missing required key label"));
  EXPECT_EQ(
      d.call("sign_in", {{"home", "zolt.test"}, {"username", "u"}, {"password", 5}, {"label", "l"}}),
      bad("invalid args `password` for command `sign_in`: invalid type: integer `5`, expected a string"));
  for (const char* home : {" Zolt.Test ", "zolttest", ".zolt.test", "zolt.test.", "zolt/test.x", ""}) {
    const std::string trimmed(zolt_client::text::trim(home));
    EXPECT_EQ(d.call("sign_in", {{"home", home}, {"username", "u"}, {"password", "p"}, {"label", "l"}}),
              bad(trimmed + " is not a home domain"));
  }
  // no key was made and no login reached the home
  EXPECT_EQ(d.keys->reads, 0);
  auto faults = server->admin("GET", "/faults")["faults"];
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0]["count"], 100);
}

TEST_F(ServerTest, SignInFailuresOfTheLogin) {
  const std::string user = server->new_account("bea");
  Device d(*server, dir.path());
  EXPECT_EQ(
      d.call(
          "sign_in",
          {{"home", " zolt.test\n"}, {"username", " " + user + " "}, {"password", "nope"}, {"label", "x"}}),
      bad("not authorized: wrong user name or password"));
  server->fault({{"path", "/zolt.test/api/v1/user/login"}, {"action", "garbage"}});
  EXPECT_EQ(d.sign_in(user), bad("protocol: home login: error decoding response body"));
  server->fault({{"path", "/zolt.test/api/v1/user/login"}, {"status", 502}});
  EXPECT_EQ(d.sign_in(user), bad("not authorized: sign-in failed"));
  server->fault({{"path", "/zolt.test/api/v1/user/login"}, {"action", "cut"}});
  auto cut = d.sign_in(user);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().text().starts_with("network: ")) << cut.error();
  EXPECT_FALSE(zolt_client::state_stored(dir.path()));
  // the vault key made for the first attempt is used again; the store is usable, so it is secure
  EXPECT_FALSE(d.backend->state().insecure_storage);
  EXPECT_EQ(d.sign_in(user), "null");
}

TEST_F(ServerTest, UnusableCredentialStoreMakesStorageInsecureEvenWhenTheLoginFails) {
  Device d(*server, dir.path());
  d.keys->fail_reads = true;
  EXPECT_FALSE(
      d.call("sign_in", {{"home", "zolt.test"}, {"username", "nobody"}, {"password", "x"}, {"label", "x"}}));
  EXPECT_TRUE(d.backend->state().insecure_storage);
  EXPECT_TRUE(file_exists(dir.path() / "vault.key"));
  EXPECT_TRUE(d.status()["insecure_storage"].get<bool>());
}

TEST_F(ServerTest, SignInThatFailsAfterTheFirstSaveLeavesNoStateFile) {
  const std::string user = server->new_account("cid");
  Device d(*server, dir.path());
  // the count query passes, the upload of the new key packages fails
  server->fault({{"path", "/v1/keys"}, {"action", "delay"}, {"delay_ms", 1}});
  server->fault({{"path", "/v1/keys"}, {"status", 503}});
  EXPECT_EQ(d.sign_in(user), bad("server error 503: injected fault"));
  EXPECT_FALSE(zolt_client::state_stored(dir.path()));
  EXPECT_FALSE(d.status()["signed_in"].get<bool>());
  // the next attempt works without a restart
  EXPECT_EQ(d.sign_in(user), "null");
  EXPECT_TRUE(d.status()["signed_in"].get<bool>());
}

TEST_F(ServerTest, RestoreAfterRestart) {
  const std::string user = server->new_account("dan");
  auto keys = std::make_shared<app_test::FakeStore>();
  std::string device, fingerprint;
  {
    Device d(*server, dir.path(), keys);
    ASSERT_EQ(d.sign_in(user), "null");
    auto s = d.status();
    device = s["device"];
    fingerprint = s["fingerprint"];
  }
  Device again(*server, dir.path(), keys);
  auto s = again.status();
  EXPECT_TRUE(s["signed_in"].get<bool>());
  EXPECT_EQ(s["device"], device);
  EXPECT_EQ(s["fingerprint"], fingerprint);
  EXPECT_EQ(again.backend->state().generation, 1u);
  auto session = again.backend->state().current_session();
  ASSERT_TRUE(session);
  // the restored device still signs requests the server accepts
  EXPECT_TRUE(zolt_client::net::upload_key_packages(*session->client, {}));
}

TEST_F(ServerTest, MessagesThatExpiredWhileClosedAreGoneAtTheStart) {
  const std::string user = server->new_account("eli");
  auto keys = std::make_shared<app_test::FakeStore>();
  const std::string id(32, 'e');
  {
    Device d(*server, dir.path(), keys);
    ASSERT_EQ(d.sign_in(user), "null");
    auto session = d.backend->state().current_session();
    ASSERT_TRUE(session);
    std::lock_guard lock(session->state->lock);
    zolt_client::State& st = session->state->state;
    st.conversations[id].id = id;
    st.conversations[id].active = true;
    // A mention that disappeared an hour after it came, long ago.
    zolt_client::Message m;
    m.id = "00000000000000e1";
    m.from = "bob@zolt.test/phone";
    m.body = "vanishing words";
    m.ts = 1'000'000;
    m.ttl = 3600;
    m.mentions_me = true;
    st.messages.append(id, m);
    ASSERT_TRUE(st.save());
  }
  Device again(*server, dir.path(), keys);
  ASSERT_TRUE(again.status()["signed_in"].get<bool>());
  EXPECT_EQ(again.call("activity"), "[]");
  EXPECT_EQ(again.call("search_messages", {{"query", "vanishing"}}), "[]");
  EXPECT_EQ(again.call("messages", {{"conversation", id}}), "[]");
}

// The restarted program reads the witness setting as the sign-in did: the key log is still audited.
TEST_F(ServerTest, ARestoredSessionAuditsTheKeyLogAsTheSignInDid) {
  const std::string user = server->new_account("kai");
  auto keys = std::make_shared<app_test::FakeStore>();
  zolt_client::net::Config signed_in;
  {
    Device d(*server, dir.path(), keys);
    ASSERT_EQ(d.sign_in(user), "null");
    auto session = d.backend->state().current_session();
    ASSERT_TRUE(session);
    std::lock_guard lock(session->state->lock);
    signed_in = session->state->state.config;
  }
  ASSERT_TRUE(zolt_client::kt::auditing(signed_in));
  Device again(*server, dir.path(), keys);
  EXPECT_TRUE(again.status()["signed_in"].get<bool>());
  auto session = again.backend->state().current_session();
  ASSERT_TRUE(session);
  std::lock_guard lock(session->state->lock);
  const zolt_client::net::Config& restored = session->state->state.config;
  EXPECT_EQ(restored.witnesses, signed_in.witnesses);
  EXPECT_EQ(restored.witness_quorum, signed_in.witness_quorum);
  EXPECT_TRUE(zolt_client::kt::auditing(restored));
}

// Until the task that reads ahead has ended (it holds the session lock throughout).
bool read_ahead(app::App& backend) {
  for (int i = 0; i < 6000; ++i) {
    {
      std::lock_guard lock(backend.state().session_mutex);
      if (backend.state().read_ahead) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(ServerTest, ASessionReadAheadIsInstalledByTheFirstStatusOnly) {
  const std::string user = server->new_account("dot");
  auto keys = std::make_shared<app_test::FakeStore>();
  std::string device;
  {
    Device d(*server, dir.path(), keys);
    ASSERT_EQ(d.sign_in(user), "null");
    device = d.status()["device"];
  }
  Device again(*server, dir.path(), keys);
  app::restore_ahead(*again.backend);
  ASSERT_TRUE(read_ahead(*again.backend));
  // Nothing runs for it and no command sees it before the page asks.
  EXPECT_EQ(again.backend->state().generation, 0u);
  EXPECT_EQ(again.call("conversations"), bad("not signed in"));
  EXPECT_EQ(again.sign_in(user), bad("already signed in"));
  auto s = again.status();
  EXPECT_TRUE(s["signed_in"].get<bool>());
  EXPECT_EQ(s["device"], device);
  EXPECT_EQ(again.backend->state().generation, 1u);
  auto session = again.backend->state().current_session();
  ASSERT_TRUE(session);
  EXPECT_TRUE(zolt_client::net::upload_key_packages(*session->client, {}));
}

TEST_F(ServerTest, AFailedReadAheadIsAnsweredByStatusAndASessionReadAheadSignsOut) {
  const std::string user = server->new_account("eve");
  auto keys = std::make_shared<app_test::FakeStore>();
  std::string device;
  {
    Device d(*server, dir.path(), keys);
    ASSERT_EQ(d.sign_in(user), "null");
    device = d.status()["device"];
  }
  {
    // Without the key the file does not open: status restores again and answers why.
    Device lost(*server, dir.path(), std::make_shared<app_test::FakeStore>());
    app::restore_ahead(*lost.backend);
    EXPECT_EQ(lost.call("status"), bad("storage: state file does not decrypt with this device's key"));
  }
  Device again(*server, dir.path(), keys);
  app::restore_ahead(*again.backend);
  ASSERT_TRUE(read_ahead(*again.backend));
  EXPECT_EQ(again.call("sign_out"), "null");
  EXPECT_FALSE(zolt_client::state_stored(dir.path()));
  EXPECT_FALSE(device_active(*server, device));
  EXPECT_FALSE(again.status()["signed_in"].get<bool>());
}

TEST_F(ServerTest, StatusShowsTheEnvironmentsApiNotTheSavedOne) {
  const std::string user = server->new_account("eli");
  auto keys = std::make_shared<app_test::FakeStore>();
  {
    Device d(*server, dir.path(), keys);
    ASSERT_EQ(d.sign_in(user), "null");
  }
  app_test::TestHost host(dir.path());
  auto env = server->env();
  for (auto& [k, v] : env)
    if (k == "ZOLT_API") v = "https://elsewhere.example";
  app::App backend(host, {.environment = [env] { return env; },
                          .notifier = std::make_shared<app_test::RecordingNotifier>(),
                          .keys = keys});
  app::Dispatcher dispatcher(backend);
  auto s = nlohmann::json::parse(*app_test::call(dispatcher, "status", "{}"));
  EXPECT_TRUE(s["signed_in"].get<bool>());
  EXPECT_EQ(s["api"], "https://elsewhere.example");
  EXPECT_EQ(backend.state().current_session()->client->base_url(), server->info().api);
}

TEST_F(ServerTest, RestoreFailuresLeaveTheFilesAsTheyWere) {
  const std::string user = server->new_account("fay");
  auto keys = std::make_shared<app_test::FakeStore>();
  {
    Device d(*server, dir.path(), keys);
    ASSERT_EQ(d.sign_in(user), "null");
  }
  const std::string saved = app_test::read_text(dir.path() / "state.db");
  ASSERT_FALSE(file_exists(dir.path() / "state.db-wal"));  // closed: the whole state is in the file
  {
    // no key anywhere: a new one is made and does not open the file
    Device d(*server, dir.path(), std::make_shared<app_test::FakeStore>());
    EXPECT_EQ(d.call("status"), bad("storage: state file does not decrypt with this device's key"));
    EXPECT_EQ(d.call("conversations"), bad("not signed in"));
  }
  {
    app_test::TempDir other;
    app_test::write_text(other.path() / "state.db", saved);
    app_test::write_text(other.path() / "vault.key", "not hex");
    Device d(*server, other.path(), keys);
    EXPECT_EQ(d.call("status"), bad("vault.key is corrupt"));
    EXPECT_EQ(d.call("status"), bad("vault.key is corrupt"));  // tried again, same answer
  }
  EXPECT_EQ(app_test::read_text(dir.path() / "state.db"), saved);
  Device d(*server, dir.path(), keys);
  EXPECT_TRUE(d.status()["signed_in"].get<bool>());
}

TEST_F(ServerTest, SignOutErasesTheDeviceEverywhere) {
  const std::string user = server->new_account("gus");
  Device d(*server, dir.path());
  ASSERT_EQ(d.sign_in(user), "null");
  const std::string device = d.status()["device"];
  std::filesystem::create_directories(dir.path() / "attachments");
  app_test::write_text(dir.path() / "attachments" / "x", "x");
  const std::uint64_t gen = d.backend->state().generation;
  EXPECT_EQ(d.call("sign_out"), "null");
  EXPECT_EQ(d.backend->state().generation, gen + 1);
  EXPECT_FALSE(zolt_client::state_stored(dir.path()));
  EXPECT_FALSE(file_exists(dir.path() / "attachments"));
  EXPECT_FALSE(d.keys->entry);
  EXPECT_FALSE(device_active(*server, device));
  EXPECT_FALSE(d.status()["signed_in"].get<bool>());
  // again: nothing to do
  EXPECT_EQ(d.call("sign_out"), "null");
  // signing in again makes a new device under a new key
  EXPECT_EQ(d.sign_in(user), "null");
  EXPECT_NE(d.status()["device"], device);
}

TEST_F(ServerTest, SignOutWhoseServerStepFailsKeepsTheKey) {
  const std::string user = server->new_account("hal");
  Device d(*server, dir.path());
  ASSERT_EQ(d.sign_in(user), "null");
  const std::string key = *d.keys->entry;
  server->fault({{"path", "/v1/devices/self"}, {"status", 404}, {"error", "gone"}});
  EXPECT_EQ(d.call("sign_out"), bad("not found"));
  EXPECT_FALSE(zolt_client::state_stored(dir.path()));
  EXPECT_EQ(d.keys->entry, key);
  EXPECT_FALSE(d.status()["signed_in"].get<bool>());
  // the kept key serves the next sign-in
  EXPECT_EQ(d.sign_in(user), "null");
  EXPECT_EQ(d.keys->entry, key);
}

// The files of `dir`'s one kept state, or none.
std::optional<std::filesystem::path> kept_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::optional<std::filesystem::path> found;
  for (const auto& e : std::filesystem::directory_iterator(dir / "kept", ec)) {
    if (found) return std::nullopt;
    found = e.path();
  }
  return found;
}

TEST_F(ServerTest, SignOutWithoutASessionKeepsAStateItCannotOpenAside) {
  const std::string user = server->new_account("ida");
  {
    Device d(*server, dir.path());
    ASSERT_EQ(d.sign_in(user), "null");
  }
  const std::string saved = app_test::read_text(dir.path() / "state.db");
  // this device's key is lost: the file can no longer be opened
  Device d(*server, dir.path());
  const app::Answer status = d.call("status");
  EXPECT_EQ(status, bad("storage: state file does not decrypt with this device's key"));
  EXPECT_EQ(status.error().code(), "state_other_key");
  // refused before the password goes anywhere: the home's login is never asked
  server->fault({{"path", "/zolt.test/api/v1/user/login"}, {"count", 100}});
  const app::Answer again = d.sign_in(user);
  EXPECT_EQ(again, bad("this device is already signed in; sign out first"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code(), "already_signed_in");
  auto faults = server->admin("GET", "/faults")["faults"];
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0]["count"], 100);
  server->clear_faults();
  // never erased: the state goes aside with its date, the key that made it stays
  const auto key = d.keys->entry;
  EXPECT_EQ(d.call("sign_out"), "null");
  EXPECT_FALSE(zolt_client::state_stored(dir.path()));
  const auto kept = kept_folder(dir.path());
  ASSERT_TRUE(kept);
  EXPECT_EQ(app_test::read_text(*kept / "state.db"), saved);
  EXPECT_EQ(d.keys->entry, key);
  EXPECT_EQ(d.sign_in(user), "null");
}

// A database that lost saves it had made (here an older copy of it put in its place) is refused
// at the start as older than its last save, never a device signed in with the older history nor
// one offered a new sign-in; its files stay as they were.
TEST_F(ServerTest, ADatabaseOlderThanItsLastSaveIsRefusedNotAnOlderHistory) {
  const std::string ann = server->new_account("ann"), bob = server->new_account("bob");
  auto keys = std::make_shared<app_test::FakeStore>();
  const auto db = dir.path() / "state.db";
  app_test::TempDir other;
  Device b(*server, other.path());
  ASSERT_EQ(b.sign_in(bob), "null");
  {
    Device d(*server, dir.path(), keys);
    ASSERT_EQ(d.sign_in(ann), "null");
  }
  // Closed: the file is the whole state.
  const std::string older = app_test::read_text(db);
  {
    Device d(*server, dir.path(), keys);
    ASSERT_TRUE(d.status()["signed_in"].get<bool>());
    auto started = d.call("start_conversation", {{"accounts", {bob + "@zolt.test"}}, {"title", "Plans"}});
    ASSERT_TRUE(started) << started.error();
    ASSERT_NE(d.call("conversations").value_or("").find("Plans"), std::string::npos);
  }
  app_test::write_text(db, older);
  Device d(*server, dir.path(), keys);
  const app::Answer status = d.call("status");
  EXPECT_EQ(status, bad("storage: the state database is older than its last save"));
  EXPECT_EQ(status.error().code(), "state_older");
  EXPECT_EQ(d.call("conversations"), bad("not signed in"));
  const app::Answer again = d.sign_in(ann);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code(), "already_signed_in");
  EXPECT_TRUE(zolt_client::state_stored(dir.path()));
  EXPECT_EQ(app_test::read_text(db), older);
}

TEST_F(ServerTest, AKeyringThatFailsToAnswerAtTheStartReplacesNoKey) {
  const std::string user = server->new_account("ivo");
  auto keys = std::make_shared<app_test::FakeStore>();
  {
    Device d(*server, dir.path(), keys);
    ASSERT_EQ(d.sign_in(user), "null");
  }
  const std::string key = *keys->entry;
  // locked, or not running yet: the start fails and changes no file
  keys->fail_reads = true;
  {
    Device d(*server, dir.path(), keys);
    EXPECT_EQ(d.call("status"), bad("keystore entry could not be read"));
    EXPECT_FALSE(file_exists(dir.path() / "vault.key"));
    EXPECT_EQ(keys->writes, 1);
  }
  // once the keyring answers, the same key opens the state
  keys->fail_reads = false;
  Device d(*server, dir.path(), keys);
  EXPECT_TRUE(d.status()["signed_in"].get<bool>());
  EXPECT_EQ(keys->entry, key);
  EXPECT_FALSE(d.backend->state().insecure_storage);
}

TEST_F(ServerTest, RetiredStateIsNeverSavedAgain) {
  const std::string user = server->new_account("jo");
  Device d(*server, dir.path());
  ASSERT_EQ(d.sign_in(user), "null");
  auto held = d.backend->state().current_session();  // as a running task holds it
  ASSERT_TRUE(held);
  ASSERT_EQ(d.call("sign_out"), "null");
  std::lock_guard lock(held->state->lock);
  auto saved = held->state->state.save();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), zolt_client::Error::Kind::Storage);
  EXPECT_FALSE(zolt_client::state_stored(dir.path()));
}

TEST_F(ServerTest, SignOutWhileACommandWaitsForTheState) {
  const std::string user = server->new_account("kim");
  Device d(*server, dir.path());
  ASSERT_EQ(d.sign_in(user), "null");
  auto held = d.backend->state().current_session();
  ASSERT_TRUE(held);
  std::promise<app::Answer> waiting, signed_out, later;
  std::future<app::Answer> waited = waiting.get_future();
  {
    std::unique_lock lock(held->state->lock);  // a long operation holds the state
    d.dispatcher->call("status", "{}", [&](app::Answer a) { waiting.set_value(std::move(a)); });
    // it answers from the state as last committed, without the lock
    EXPECT_EQ(waited.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const std::uint64_t generation = d.backend->state().generation.load();
    d.dispatcher->call("sign_out", "{}", [&](app::Answer a) { signed_out.set_value(std::move(a)); });
    // the sign-out has taken the session out and waits for the state
    EXPECT_TRUE(app_test::soon([&] { return d.backend->state().generation.load() != generation; }));
    // a command that comes now waits for the sign-out and finds no session, and nothing restores
    // the state file the sign-out is about to delete
    d.dispatcher->call("status", "{}", [&](app::Answer a) { later.set_value(std::move(a)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // the waiting command ran with the session it had taken; the sign-out finished after it
  auto s = nlohmann::json::parse(*waited.get());
  EXPECT_TRUE(s["signed_in"].get<bool>());
  EXPECT_EQ(signed_out.get_future().get(), "null");
  EXPECT_FALSE(nlohmann::json::parse(*later.get_future().get())["signed_in"].get<bool>());
  EXPECT_FALSE(zolt_client::state_stored(dir.path()));
  EXPECT_FALSE(d.backend->state().current_session());
}

// A sign-out while a text is on its way (its post held at the server): the sign-out waits for the
// send, which answers with what came of it (the message sent), never the storage's words about a
// state the sign-out removed; then the device is signed out as always.
TEST_F(ServerTest, SignOutDuringASendWaitsForItAndTheSendSaysWhatCameOfIt) {
  const std::string ann = server->new_account("so"), bob = server->new_account("sob");
  Device d(*server, dir.path() / "ann"), other(*server, dir.path() / "bob");
  ASSERT_EQ(d.sign_in(ann), "null");
  ASSERT_EQ(other.sign_in(bob), "null");
  auto started = d.call("start_conversation", {{"accounts", {bob + "@zolt.test"}}, {"title", ""}});
  ASSERT_TRUE(started) << started.error();
  const std::string id = nlohmann::json::parse(*started);
  for (const char* path : {"/v1/sealed/send", "/v1/send"})
    server->fault({{"path", path}, {"method", "POST"}, {"action", "delay"}, {"delay_ms", 2000}});
  std::promise<app::Answer> sent, signed_out;
  d.dispatcher->call("send_text", nlohmann::json({{"conversation", id}, {"text", "on its way"}}).dump(),
                     [&](app::Answer a) { sent.set_value(std::move(a)); });
  ASSERT_TRUE(app_test::soon([&] { return server->admin("GET", "/faults")["faults"].size() < 2; }))
      << "the text never reached the server";
  d.dispatcher->call("sign_out", "{}", [&](app::Answer a) { signed_out.set_value(std::move(a)); });
  const app::Answer text = sent.get_future().get();
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(nlohmann::json::parse(*text)["body"], "on its way");
  EXPECT_EQ(signed_out.get_future().get(), "null");
  EXPECT_FALSE(zolt_client::state_stored(dir.path() / "ann"));
  EXPECT_FALSE(d.backend->state().current_session());
}

}  // namespace
