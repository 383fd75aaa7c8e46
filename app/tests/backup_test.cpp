// The backup commands against the test server: turning backup on with the recovery key announced,
// a new phrase, backing up now, status, showing and forgetting the phrase, turning it off, a lost
// answer and a process killed while the upload is out (the phrase the person was shown stays the
// one that opens the server's copy), the server's 409, every announcement pass saving, and the
// recovery sheet handed to a recording mail handler.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "kill_support.hpp"
#include "local_support.hpp"
#include "server_support.hpp"
#include "zolt_client/backup/keys.hpp"
#include "zolt_client/backup/phrase.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_client/net/request.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/sync/round.hpp"
#include "zolt_proto/clock.hpp"

namespace backup_commands_test {

using app_test::bad;
using app_test::Device;
using app_test::ServerTest;

std::string user_id(const std::string& name) {
  return name + "@zolt.test";
}

struct Person {
  Person(app_test::Server& server, const std::filesystem::path& dir, std::string prefix)
      : name(server.new_account(prefix)), data(dir / name), device(std::make_unique<Device>(server, data)) {
    EXPECT_EQ(device->sign_in(name), "null");
    id = device->status()["device"];
    keys = device->keys;
  }
  void restart(app_test::Server& server) {
    device.reset();
    device = std::make_unique<Device>(server, data, keys);
    EXPECT_TRUE(device->status()["signed_in"].get<bool>());
  }
  nlohmann::json call(std::string_view command, const nlohmann::json& args = nlohmann::json::object()) {
    auto a = device->call(command, args);
    if (!a) {
      ADD_FAILURE() << command << ": " << a.error();
      return nullptr;
    }
    return nlohmann::json::parse(*a);
  }
  template <class F>
  auto with_state(F f) {
    auto session = device->backend->state().current_session();
    EXPECT_TRUE(session);
    std::lock_guard lock(session->state->lock);
    return f(session->state->state, *session->client);
  }
  void round() {
    auto session = device->backend->state().current_session();
    ASSERT_TRUE(session) << session.error();
    auto events = zolt_client::sync_round(*session, 0, zolt_client::standard_round());
    ASSERT_TRUE(events) << events.error().to_string();
  }
  // The server's copy of this account's backup: its status and bytes.
  // It reads nothing of the state: asked without the lock.
  std::pair<int, crypto::Bytes> server_copy() {
    auto session = device->backend->state().current_session();
    EXPECT_TRUE(session);
    if (!session) return {-1, {}};
    auto reply = zolt_client::net::signed_raw(*session->client, "GET", "/v1/backup", {});
    if (!reply) return {-1, {}};
    return {reply->status, reply->body};
  }
  // Whether the server's copy opens with `words`, as this account's.
  bool server_copy_opens_with(const nlohmann::json& words) {
    auto [status, file] = server_copy();
    if (status != 200) return false;
    std::vector<zolt_client::KeyText> w;
    for (const auto& x : words) w.emplace_back(std::string_view(x.get<std::string>()));
    auto keys = zolt_client::backup::derive_keys(w);
    if (!keys) return false;
    auto plain = zolt_client::backup::open(keys->enc, user_id(name), file);
    if (!plain) return false;
    auto parsed = nlohmann::json::parse(std::string(plain->begin(), plain->end()), nullptr, false);
    return parsed.is_object() && parsed["v"] == 1 && parsed["account"] == user_id(name);
  }

  std::string name, id;
  std::filesystem::path data;
  std::unique_ptr<Device> device;
  std::shared_ptr<app_test::FakeStore> keys;
};

const nlohmann::json kOff = {
    {"enabled", false}, {"phrase_on_device", false}, {"last_backup", nullptr}, {"bytes", 0}};

TEST_F(ServerTest, BackupOnAnnouncedRotatedBackedUpForgottenAndOff) {
  Person ann(*server, dir.path(), "ann"), bob(*server, dir.path(), "bob");
  EXPECT_EQ(ann.call("backup_status"), kOff);
  EXPECT_EQ(ann.call("backup_phrase"), nullptr);
  EXPECT_EQ(ann.device->call("backup_now"), bad("backup is not turned on"));
  auto started = ann.device->call("start_conversation", {{"accounts", {user_id(bob.name)}}, {"title", ""}});
  ASSERT_TRUE(started) << started.error();
  const std::string conv = nlohmann::json::parse(*started);
  bob.round();

  const auto words = ann.call("backup_enable")["words"];
  ASSERT_EQ(words.size(), 24u);
  EXPECT_TRUE(ann.server_copy_opens_with(words));
  auto st = ann.call("backup_status");
  EXPECT_TRUE(st["enabled"].get<bool>());
  EXPECT_TRUE(st["phrase_on_device"].get<bool>());
  EXPECT_GT(st["last_backup"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(st["bytes"], ann.server_copy().second.size());
  EXPECT_EQ(ann.call("backup_phrase")["words"], words);
  // Bob's device keeps ann's recovery key for the conversation.
  bob.round();
  const std::string pk = ann.with_state(
      [](zolt_client::State& s, const auto&) { return zolt_client::backup::keys(s.backup)->public_text(); });
  bob.with_state([&](zolt_client::State& s, const auto&) {
    EXPECT_EQ(s.conversations.at(conv).recovery.at(user_id(ann.name)), pk);
  });

  // Asked again: the same words, nothing sent (a request would fail).
  server->fault({{"path", "/v1/backup"}, {"status", 500}});
  EXPECT_EQ(ann.call("backup_enable")["words"], words);
  server->clear_faults();

  // Back up now sends again although nothing changed.
  ann.with_state([](zolt_client::State& s, const auto&) { s.backup.last = 1; });
  EXPECT_GT(ann.call("backup_now")["last_backup"].get<std::uint64_t>(), 1u);

  // A new phrase: the old one no longer opens the server's copy; bob learns the new key.
  const auto rotated = ann.call("backup_new_phrase")["words"];
  ASSERT_EQ(rotated.size(), 24u);
  EXPECT_NE(rotated, words);
  EXPECT_TRUE(ann.server_copy_opens_with(rotated));
  EXPECT_FALSE(ann.server_copy_opens_with(words));
  bob.round();
  const std::string pk2 = ann.with_state(
      [](zolt_client::State& s, const auto&) { return zolt_client::backup::keys(s.backup)->public_text(); });
  EXPECT_NE(pk2, pk);
  bob.with_state([&](zolt_client::State& s, const auto&) {
    EXPECT_EQ(s.conversations.at(conv).recovery.at(user_id(ann.name)), pk2);
  });

  // Forgotten here: backups go on, the phrase is not shown, enabling again is refused.
  EXPECT_EQ(ann.call("backup_forget_phrase"), nullptr);
  EXPECT_EQ(ann.call("backup_phrase"), nullptr);
  st = ann.call("backup_now");
  EXPECT_TRUE(st["enabled"].get<bool>());
  EXPECT_FALSE(st["phrase_on_device"].get<bool>());
  EXPECT_EQ(ann.device->call("backup_enable"), bad("backup is on, but its recovery phrase was removed from "
                                                   "this device; make a new phrase to see one"));
  EXPECT_EQ(ann.device->call("backup_email", {{"to", ""}}), bad("the recovery phrase is not on this device"));

  // Off: refused by the server first, then for real; the server's copy goes.
  server->fault({{"path", "/v1/backup"}, {"method", "DELETE"}, {"status", 409}});
  EXPECT_EQ(ann.device->call("backup_disable"),
            bad("conflict: another change reached the server first; try again"));
  EXPECT_TRUE(ann.call("backup_status")["enabled"].get<bool>());
  EXPECT_EQ(ann.call("backup_disable"), nullptr);
  EXPECT_EQ(ann.server_copy().first, 404);
  EXPECT_EQ(ann.call("backup_status"), kOff);
  // Off already: no request (it would fail).
  server->fault({{"path", "/v1/backup"}, {"status", 500}});
  EXPECT_EQ(ann.call("backup_disable"), nullptr);
}

TEST_F(ServerTest, BackupDisableRefusesKeysItCannotRead) {
  Person ann(*server, dir.path(), "ann");
  ASSERT_EQ(ann.call("backup_enable")["words"].size(), 24u);
  ann.with_state([](zolt_client::State& s, const auto&) {
    s.backup.keys->enc = zolt_client::KeyText(std::string_view("AAAA"));
    ASSERT_TRUE(s.save());
  });
  EXPECT_FALSE(ann.call("backup_status")["enabled"].get<bool>());
  EXPECT_EQ(ann.device->call("backup_disable"),
            bad("the stored backup keys cannot be read, so the server's copy cannot be deleted"));
  EXPECT_EQ(ann.server_copy().first, 200);  // still there
}

TEST_F(ServerTest, AnotherPhrasesBackupIsAConflictAndNothingChanges) {
  Person ann(*server, dir.path(), "ann");
  ASSERT_EQ(ann.call("backup_enable")["words"].size(), 24u);
  const auto before = ann.server_copy();
  // A second device of the account without the phrase.
  Device desk(*server, dir.path() / "desk");
  ASSERT_EQ(desk.sign_in(ann.name, "Desk 2"), "null");
  EXPECT_EQ(
      desk.call("backup_enable"),
      bad("this account already has a backup made with another recovery phrase: restore from it (or turn "
          "backup off on a device that has that phrase) first"));
  auto st = desk.call("backup_status");
  ASSERT_TRUE(st);
  EXPECT_EQ(nlohmann::json::parse(*st), kOff);
  EXPECT_EQ(ann.server_copy(), before);
}

// Turning backup on or a new phrase whose upload got no answer that settled it (the connection
// cut before the server took it or after, a 503): the phrase the person was shown stays in force,
// also after a restart, and after one round it opens the server's copy again; trying again goes
// through, after a round or at once. Before, the unseen new phrase stayed in force, and the
// round's upload under it left the written-down phrase opening nothing.
TEST_F(ServerTest, AnUploadWithoutASettlingAnswerLeavesTheShownPhraseInForce) {
  const nlohmann::json faults[] = {
      {{"action", "cut_served"}},
      {{"action", "cut"}},
      {{"action", "status"}, {"status", 503}, {"error", "injected fault"}},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.dump());
    auto rule = f;
    rule["path"] = "/v1/backup";
    rule["method"] = "PUT";
    Person ann(*server, dir.path(), "ann");
    const auto first = ann.call("backup_enable")["words"];
    server->fault(rule);
    EXPECT_FALSE(ann.device->call("backup_new_phrase"));
    EXPECT_EQ(ann.call("backup_phrase")["words"], first);
    EXPECT_TRUE(ann.call("backup_status")["enabled"].get<bool>());
    ann.restart(*server);
    EXPECT_EQ(ann.call("backup_phrase")["words"], first);
    ann.round();
    EXPECT_TRUE(ann.server_copy_opens_with(first));
    // Not locked out: backing up and a new phrase go through.
    EXPECT_TRUE(ann.call("backup_now")["enabled"].get<bool>());
    const auto next = ann.call("backup_new_phrase")["words"];
    ASSERT_EQ(next.size(), 24u);
    EXPECT_NE(next, first);
    EXPECT_TRUE(ann.server_copy_opens_with(next));
    EXPECT_EQ(ann.call("backup_phrase")["words"], next);

    // The first time: backup stays off, so the page offers the set-up again, and after a round
    // the server keeps nothing under the words nobody saw.
    Person cy(*server, dir.path(), "cy");
    server->fault(rule);
    EXPECT_FALSE(cy.device->call("backup_enable"));
    EXPECT_EQ(cy.call("backup_status"), kOff);
    EXPECT_EQ(cy.call("backup_phrase"), nullptr);
    cy.restart(*server);
    cy.round();
    EXPECT_EQ(cy.server_copy().first, 404);
    const auto words = cy.call("backup_enable")["words"];
    ASSERT_EQ(words.size(), 24u);
    EXPECT_TRUE(cy.server_copy_opens_with(words));

    // Tried again at once, before any round: the left-over copy is settled first.
    Person dee(*server, dir.path(), "dee");
    const auto dees = dee.call("backup_enable")["words"];
    server->fault(rule);
    EXPECT_FALSE(dee.device->call("backup_new_phrase"));
    const auto again = dee.call("backup_new_phrase")["words"];
    ASSERT_EQ(again.size(), 24u);
    EXPECT_NE(again, dees);
    EXPECT_TRUE(dee.server_copy_opens_with(again));
  }
}

// A reply whose body is cut after its status line still tells: the upload was accepted.
TEST_F(ServerTest, AnAcceptedUploadWhoseBodyIsCutCounts) {
  Person ann(*server, dir.path(), "ann");
  server->fault({{"path", "/v1/backup"}, {"method", "PUT"}, {"action", "cut_body"}});
  const auto words = ann.call("backup_enable")["words"];
  ASSERT_EQ(words.size(), 24u);
  EXPECT_TRUE(ann.server_copy_opens_with(words));
}

TEST_F(ServerTest, ADefiniteRefusalPutsThePreviousPhraseBack) {
  for (int status : {507, 403, 400}) {
    SCOPED_TRACE(status);
    Person ann(*server, dir.path(), "ann");
    const auto first = ann.call("backup_enable")["words"];
    server->fault({{"path", "/v1/backup"}, {"method", "PUT"}, {"status", status}, {"error", "no"}});
    EXPECT_FALSE(ann.device->call("backup_new_phrase"));
    EXPECT_EQ(ann.call("backup_phrase")["words"], first);
    ann.restart(*server);
    EXPECT_EQ(ann.call("backup_phrase")["words"], first);
    EXPECT_TRUE(ann.server_copy_opens_with(first));
    EXPECT_EQ(ann.call("backup_now")["enabled"], true);  // the old keys still upload
  }
}

// Killed (SIGKILL) while the upload of a new phrase is with the server, which then stores it: after
// the restart the phrase in force is the one the person was shown (none the first time), and one
// round puts the server's copy back under it (or, the first time, deletes it).
TEST_F(ServerTest, ADeviceKilledWhileANewPhraseIsUploadedKeepsTheShownOne) {
  for (const bool first_time : {true, false}) {
    SCOPED_TRACE(first_time ? "turning backup on" : "a new phrase");
    Person ann(*server, dir.path(), "ann");
    const nlohmann::json shown = first_time ? nlohmann::json() : ann.call("backup_enable")["words"];
    ann.device.reset();
    ASSERT_TRUE(app_test::killed_while_held(
        *server, ann.data, ann.keys, {"/v1/backup", "PUT"},
        [&](Device& d) { (void)d.call(first_time ? "backup_enable" : "backup_new_phrase"); }));
    ann.restart(*server);
    ASSERT_EQ(ann.server_copy().first, 200);  // the server went on with the upload
    if (first_time) {
      EXPECT_EQ(ann.call("backup_status"), kOff);
      ann.round();
      EXPECT_EQ(ann.server_copy().first, 404);
      const auto words = ann.call("backup_enable")["words"];
      ASSERT_EQ(words.size(), 24u);
      EXPECT_TRUE(ann.server_copy_opens_with(words));
    } else {
      EXPECT_EQ(ann.call("backup_phrase")["words"], shown);
      EXPECT_FALSE(ann.server_copy_opens_with(shown));  // for now the copy is the unseen phrase's
      ann.round();
      EXPECT_TRUE(ann.server_copy_opens_with(shown));
    }
  }
}

// Every announcement pass saves, also with nobody left to tell: the daily check's time, moved by a
// round that found nothing to upload, reaches the disk with the next round, so a restart does not
// check again at once.
TEST_F(ServerTest, EveryAnnouncementPassSavesTheState) {
  Person ann(*server, dir.path(), "ann");
  ASSERT_EQ(ann.call("backup_enable")["words"].size(), 24u);
  ann.round();
  const std::uint64_t stale = zolt_proto::unix_now() - 2 * zolt_client::BackupState::kCheckEvery;
  ann.with_state([&](zolt_client::State& s, const auto&) {
    s.backup.checked = stale;
    ASSERT_TRUE(s.save());
  });
  ann.round();  // the daily check, with nothing changed to upload
  ann.round();
  ann.restart(*server);
  ann.with_state([&](zolt_client::State& s, const auto&) {
    EXPECT_GE(s.backup.checked, stale + zolt_client::BackupState::kCheckEvery);
  });
}

// An account that joins a conversation after the key was announced is told it too.
TEST_F(ServerTest, AMemberWhoJoinsLaterReceivesTheRecoveryKey) {
  Person ann(*server, dir.path(), "ann"), bob(*server, dir.path(), "bob"), cy(*server, dir.path(), "cy");
  auto started = ann.device->call("start_conversation", {{"accounts", {user_id(bob.name)}}, {"title", ""}});
  ASSERT_TRUE(started) << started.error();
  const std::string conv = nlohmann::json::parse(*started);
  ASSERT_EQ(ann.call("backup_enable")["words"].size(), 24u);
  ASSERT_EQ(ann.device->call("add_members", {{"conversation", conv}, {"accounts", {user_id(cy.name)}}}),
            "null");
  cy.round();
  ann.round();
  cy.round();
  const std::string pk = ann.with_state(
      [](zolt_client::State& s, const auto&) { return zolt_client::backup::keys(s.backup)->public_text(); });
  cy.with_state([&](zolt_client::State& s, const auto&) {
    auto c = s.conversations.find(conv);
    ASSERT_NE(c, s.conversations.end());
    auto k = c->second.recovery.find(user_id(ann.name));
    ASSERT_NE(k, c->second.recovery.end()) << "cy never received ann's recovery key";
    EXPECT_EQ(k->second, pk);
  });
}

// The sheet reaches the desktop's mail handler byte for byte, through xdg-open.
TEST_F(ServerTest, BackupEmailOpensTheRegisteredMailHandler) {
  Person ann(*server, dir.path(), "ann");
  const auto words = ann.call("backup_enable")["words"];
  const auto home = dir.path() / "xdg";
  std::filesystem::create_directories(home / "data" / "applications");
  std::filesystem::create_directories(home / "config");
  const auto record = home / "opened.txt";
  const auto script = home / "record-mail.sh";
  { std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << record.string() << "'\n"; }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  {
    std::ofstream(home / "data" / "applications" / "record-mail.desktop")
        << "[Desktop Entry]\nType=Application\nName=Record\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/mailto;\n";
    std::ofstream(home / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/mailto=record-mail.desktop\n";
  }
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (home / "data").c_str(), 1);
  // xdg-open asks the desktop's default handler only where there is a display.
  const char* display = std::getenv("DISPLAY");
  const std::string had_display = display ? display : "";
  ::setenv("DISPLAY", ":77", 1);
  EXPECT_EQ(ann.device->call("backup_email", {{"to", "  me@example.org "}}), "null");
  std::string got;
  for (int i = 0; i < 100 && got.empty(); ++i) {
    std::ifstream in(record);
    got.assign(std::istreambuf_iterator<char>(in), {});
    if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<zolt_client::KeyText> w;
  for (const auto& x : words) w.emplace_back(std::string_view(x.get<std::string>()));
  EXPECT_EQ(got, zolt_client::backup::mailto_link(w, "me@example.org", user_id(ann.name)));
  EXPECT_EQ(ann.device->call("backup_email", {{"to", "me @example.org"}}),
            bad("that is not an email address"));
  // Without a handler the failure names none of the words (nor the link that holds them).
  std::filesystem::remove(home / "config" / "mimeapps.list");
  std::filesystem::remove(home / "data" / "applications" / "record-mail.desktop");
  ::setenv("BROWSER", "false", 1);
  EXPECT_EQ(ann.device->call("backup_email", {{"to", ""}}),
            bad("the system could not open the mail program (xdg-open ended with status 3)"));
  ::unsetenv("BROWSER");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_DATA_DIRS");
  if (had_display.empty())
    ::unsetenv("DISPLAY");
  else
    ::setenv("DISPLAY", had_display.c_str(), 1);
}

// Whether a line carries the phrase: all of it, or three of its words in a row with anything but
// letters between them (as a sentence, a list or a link would put them). A single word proves
// nothing: words such as "client" or "target" are in the list and in ordinary log text too, and
// three given words in a row do not come about by chance.
bool carries_phrase(std::string_view line, const std::vector<std::string>& words) {
  std::string joined;
  for (const auto& w : words) joined += (joined.empty() ? "" : " ") + w;
  if (!joined.empty() && line.find(joined) != std::string_view::npos) return true;
  std::vector<std::string> tokens(1);
  for (char c : line) {
    if (std::isalpha(static_cast<unsigned char>(c)))
      tokens.back() += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    else if (!tokens.back().empty())
      tokens.emplace_back();
  }
  constexpr std::size_t kRun = 3;
  for (std::size_t i = 0; i + kRun <= words.size(); ++i)
    for (std::size_t t = 0; t + kRun <= tokens.size(); ++t) {
      std::size_t k = 0;
      while (k < kRun && tokens[t + k] == words[i + k]) ++k;
      if (k == kRun) return true;
    }
  return false;
}

TEST(BackupPhraseInLogs, FoundInAnyFormButNotFromSingleWords) {
  // A phrase that holds "client" and "backup", words the log's own text uses.
  const std::vector<std::string> words = {"client",  "backup", "winner",  "thank", "year",    "wave",
                                          "sausage", "worth",  "useful",  "legal", "winner",  "thank",
                                          "year",    "wave",   "sausage", "worth", "useful",  "legal",
                                          "winner",  "thank",  "year",    "wave",  "sausage", "title"};
  const std::pair<std::string, bool> cases[] = {
      {"zolt_client backup: server error 500: down", false},
      {"zolt_client backup: announcing recovery key: client backup", false},
      {"backup words: client backup winner thank year wave sausage worth useful legal winner thank year wave "
       "sausage worth useful legal winner thank year wave sausage title",
       true},
      {"mailto:me@example.org?body=zolt-recovery%3Av1%3Aclient-backup-winner-thank", true},
      {"rejected [\"Wave\",\"SAUSAGE\",\"worth\"]", true},
      {"unknown word: qqqq (after sausage worth)", false},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(carries_phrase(line, words), want) << line;
}

// No log line carries the phrase: turning backup on with the announcement failing, a round whose
// upload fails, and a typed phrase with an unknown word.
TEST_F(ServerTest, ThePhraseIsInNoLogLine) {
  Person ann(*server, dir.path(), "ann"), bob(*server, dir.path(), "bob");
  ASSERT_TRUE(ann.device->call("start_conversation", {{"accounts", {user_id(bob.name)}}, {"title", ""}}));
  std::mutex m;
  std::vector<std::string> lines;
  zolt_client::log::set_sink([&](zolt_client::log::Level, std::string_view target, std::string_view text) {
    std::lock_guard l(m);
    lines.emplace_back(std::string(target) + " " + std::string(text));
  });
  server->fault({{"path", "/v1/send"}, {"status", 500}, {"count", 20}});
  server->fault({{"path", "/v1/sealed/send"}, {"status", 500}, {"count", 20}});
  const auto words = ann.call("backup_enable")["words"];
  server->clear_faults();
  ann.with_state([](zolt_client::State& s, const auto&) { s.backup.last = 1; });
  server->fault({{"path", "/v1/backup"}, {"status", 500}, {"error", "down"}});
  ann.round();
  (void)ann.device->call("backup_check_phrase", {{"phrase", "qqqq " + words[0].get<std::string>()}});
  zolt_client::log::set_sink(nullptr);
  const auto phrase = words.get<std::vector<std::string>>();
  ASSERT_EQ(phrase.size(), 24u);
  bool announced_warning = false, upload_warning = false;
  for (const auto& l : lines) {
    announced_warning |= l.find("backup: announcing recovery key: ") != std::string::npos;
    upload_warning |= l.find("backup: server error 500: down") != std::string::npos;
    EXPECT_FALSE(carries_phrase(l, phrase)) << l;
  }
  EXPECT_TRUE(announced_warning);
  EXPECT_TRUE(upload_warning);
}

TEST(BackupPhraseCommands, CheckAndSuggestWithoutASession) {
  app_test::TempDir dir;
  app_test::TestHost host(dir.path());
  app::App::Options options;
  options.keys = std::make_shared<app_test::FakeStore>();
  app::App backend(host, options);
  app::Dispatcher d(backend);
  auto a = app_test::call(d, "backup_check_phrase",
                          R"({"phrase":"zolt-recovery:v1:)" +
                              std::string("legal-winner-thank-year-wave-sausage-worth-"
                                          "useful-legal-winner-thank-year-wave-sausage-"
                                          "worth-useful-legal-winner-thank-year-wave-"
                                          "sausage-worth-title") +
                              R"("})");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(nlohmann::json::parse(*a).size(), 24u);
  EXPECT_EQ(app_test::call(d, "backup_check_phrase", R"({"phrase":"legal"})"),
            bad("a recovery phrase has 24 words; found 1"));
  EXPECT_EQ(app_test::call(d, "backup_word_suggestions", R"({"prefix":"wint"})"), R"(["winter"])");
  EXPECT_EQ(app_test::call(d, "backup_word_suggestions", R"({"prefix":""})"), "[]");
  EXPECT_EQ(app_test::call(d, "backup_status", "{}"), bad("not signed in"));
}

}  // namespace backup_commands_test
