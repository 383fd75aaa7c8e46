// Forwarding and the outbox against the test server: a forward whose message went out is answered
// as sent even when a later step fails, so the page never sends it twice; two sends of one staged
// file at once send it once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "server_support.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/sync/round.hpp"
#include "zolt_proto/clock.hpp"

namespace {

using app_test::Device;
using app_test::ServerTest;

nlohmann::json parsed(const app::Answer& a) {
  if (!a) {
    ADD_FAILURE() << a.error();
    return nullptr;
  }
  return nlohmann::json::parse(*a);
}

struct Person {
  Person(app_test::Server& server, const std::filesystem::path& dir, std::string prefix)
      : name(server.new_account(prefix)), device(server, dir / name) {
    EXPECT_EQ(device.sign_in(name), "null");
  }
  zolt_client::state::ClientHandle session() { return *device.backend->state().current_session(); }
  std::string name;
  Device device;
};

TEST_F(ServerTest, AForwardThatWentOutIsSentThoughItsLastSaveFails) {
  Person ann(*server, dir.path(), "fwdann"), bob(*server, dir.path(), "fwdbob");
  const nlohmann::json with_bob = {{"accounts", {bob.name + "@zolt.test"}}, {"title", ""}};
  const std::string chat = parsed(ann.device.call("start_conversation", with_bob));
  const std::string timed = parsed(ann.device.call("start_conversation", with_bob));
  ASSERT_EQ(ann.device.call("set_disappearing", {{"conversation", timed}, {"ttl", 3600}}), "null");
  auto staged = parsed(
      ann.device.call("attachment_stage_bytes", {{"name", "a.txt"}, {"mime", ""}, {"data", "aGVsbG8="}}));
  auto sent = parsed(
      ann.device.call("attachment_send", {{"conversation", chat}, {"token", staged["token"]}, {"tag", "t"}}));
  ASSERT_TRUE(sent.is_object());

  // The post into the timed conversation (sealed again: a new upload through the outbox) is held
  // at the server; meanwhile the state file can no longer be written.
  const zolt_client::StateFile file = *ann.session().state->state.file;
  for (const char* path : {"/v1/sealed/send", "/v1/send"})
    server->fault({{"path", path}, {"action", "delay"}, {"delay_ms", 1500}});
  auto forwarded = std::async(std::launch::async, [&] {
    return ann.device.call("forward", {{"conversation", chat}, {"id", sent["id"]}, {"targets", {timed}}});
  });
  for (int i = 0; i < 400 && server->admin("GET", "/faults")["faults"].size() == 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  file.fail_saves(true);  // no save commits from here on
  const app::Answer answer = forwarded.get();
  file.fail_saves(false);
  server->clear_faults();
  EXPECT_EQ(answer, "1");

  // bob has it once; nothing waits to be sent again
  ASSERT_TRUE(zolt_client::sync_round(bob.session(), 0, zolt_client::standard_round()));
  const auto theirs = parsed(bob.device.call("messages", {{"conversation", timed}}));
  std::size_t copies = 0;
  for (const auto& m : theirs) copies += m.value("forwarded", false);
  EXPECT_EQ(copies, 1u);
  {
    // The next save commits what the failed one could not.
    std::lock_guard lock(ann.session().state->lock);
    ASSERT_TRUE(ann.session().state->state.save());
  }
  EXPECT_EQ(parsed(ann.device.call("outbox_list")), nlohmann::json::array());
}

// The same staged file sent twice into one conversation while the first send is on its way (a
// double press, two pages): the second waits for the first and answers with its message; the file
// goes once, and the token is used up.
TEST_F(ServerTest, TwoSendsOfOneStagedFileAtOnceSendItOnce) {
  Person ann(*server, dir.path(), "twoann"), bob(*server, dir.path(), "twobob");
  const std::string chat =
      parsed(ann.device.call("start_conversation", {{"accounts", {bob.name + "@zolt.test"}}, {"title", ""}}));
  auto staged = parsed(
      ann.device.call("attachment_stage_bytes", {{"name", "a.txt"}, {"mime", ""}, {"data", "aGVsbG8="}}));
  const nlohmann::json args = {{"conversation", chat}, {"token", staged["token"]}, {"tag", "t"}};
  // The first upload waits at the server, so both sends are on their way together.
  server->fault({{"path", "/v1/blobs"}, {"method", "POST"}, {"action", "delay"}, {"delay_ms", 1500}});
  auto first = std::async(std::launch::async, [&] { return ann.device.call("attachment_send", args); });
  for (int i = 0; i < 400 && !server->admin("GET", "/faults")["faults"].empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto second = std::async(std::launch::async, [&] { return ann.device.call("attachment_send", args); });
  const nlohmann::json one = parsed(first.get());
  const nlohmann::json two = parsed(second.get());
  ASSERT_TRUE(one.is_object());
  EXPECT_EQ(one, two);
  EXPECT_EQ(ann.device.call("attachment_send", args),
            app_test::bad("that file is no longer ready; attach it again"));

  ASSERT_TRUE(zolt_client::sync_round(bob.session(), 0, zolt_client::standard_round()));
  std::size_t files = 0;
  for (const auto& m : parsed(bob.device.call("messages", {{"conversation", chat}})))
    files += m.contains("att") && !m["att"].is_null();
  EXPECT_EQ(files, 1u);
  std::size_t mine = 0;
  for (const auto& m : parsed(ann.device.call("messages", {{"conversation", chat}})))
    mine += m.contains("att") && !m["att"].is_null();
  EXPECT_EQ(mine, 1u);
}

TEST_F(ServerTest, ForwardByReferenceOrSealedAgain) {
  Person ann(*server, dir.path(), "fwdann"), bob(*server, dir.path(), "fwdbob");
  const nlohmann::json with_bob = {{"accounts", {bob.name + "@zolt.test"}}, {"title", ""}};
  const std::string chat = parsed(ann.device.call("start_conversation", with_bob));
  const std::string other = parsed(ann.device.call("start_conversation", with_bob));
  auto staged = parsed(
      ann.device.call("attachment_stage_bytes", {{"name", "a.txt"}, {"mime", ""}, {"data", "aGVsbG8="}}));
  auto sent = parsed(
      ann.device.call("attachment_send", {{"conversation", chat}, {"token", staged["token"]}, {"tag", "t"}}));
  ASSERT_TRUE(sent.is_object());
  auto text = parsed(ann.device.call(
      "send_message", {{"conversation", chat}, {"text", "plain words"}, {"replyTo", nullptr}}));
  EXPECT_EQ(ann.device.call("forward",
                            {{"conversation", chat}, {"id", text["id"]}, {"targets", {other, other, chat}}}),
            "3");
  // a blob expiring within a day is sealed again; one with longer to live goes by reference (a
  // minute more, since the forward reads the clock after this test does)
  auto session = ann.session();
  auto blob_of = [&](std::uint64_t expires) {
    {
      std::lock_guard lock(session.state->lock);
      session.state->state.messages.update(chat, sent["id"].get<std::string>(),
                                           [&](zolt_client::Message& m) { m.att->expires = expires; });
    }
    EXPECT_EQ(ann.device.call("forward", {{"conversation", chat}, {"id", sent["id"]}, {"targets", {other}}}),
              "1");
    std::lock_guard lock(session.state->lock);
    return session.state->state.messages.list(other).back().att->id;
  };
  const std::uint64_t now = zolt_proto::unix_now();
  const std::string original = sent["att"]["id"];
  EXPECT_EQ(blob_of(now + 86400 + 60), original);
  EXPECT_NE(blob_of(now + 86400), original);
  const auto list = parsed(ann.device.call("messages", {{"conversation", other}}));
  std::size_t forwarded_texts = 0;
  for (const auto& m : list) forwarded_texts += m.value("forwarded", false) && m["body"] == "plain words";
  EXPECT_EQ(forwarded_texts, 2u);
  // the second target refuses: the first keeps its message, the answer is the refusal
  {
    std::lock_guard lock(session.state->lock);
    session.state->state.conversations[other].archived = true;
  }
  EXPECT_EQ(ann.device.call("forward",
                            {{"conversation", chat}, {"id", text["id"]}, {"targets", {chat, other, chat}}}),
            app_test::bad("this conversation is archived (read-only); unarchive it to post"));
  std::size_t in_chat = 0;
  for (const auto& m : parsed(ann.device.call("messages", {{"conversation", chat}})))
    in_chat += m.value("forwarded", false) && m["body"] == "plain words";
  EXPECT_EQ(in_chat, 2u);  // the earlier forward's copy and this one's first
  // a stored entry whose file id is no attachment id is refused before it names a file
  {
    std::lock_guard lock(session.state->lock);
    session.state->state.messages.update(chat, sent["id"].get<std::string>(),
                                         [](zolt_client::Message& m) { m.att->id = "../state.zolt"; });
  }
  EXPECT_EQ(ann.device.call("forward", {{"conversation", chat}, {"id", sent["id"]}, {"targets", {chat}}}),
            app_test::bad("security: not an attachment id"));
}

}  // namespace

namespace {

TEST_F(ServerTest, AStagedSendReadsItsOwnBytesWhateverThePageReadsMeanwhile) {
  Person ann(*server, dir.path(), "stgann"), bob(*server, dir.path(), "stgbob");
  const std::string chat =
      parsed(ann.device.call("start_conversation", {{"accounts", {bob.name + "@zolt.test"}}, {"title", ""}}));
  // a file of several upload parts
  std::string body(3 * 1048576 + 77, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7919) >> 3);
  auto staged = parsed(
      ann.device.call("attachment_stage_bytes", {{"name", "voice.ogg"}, {"mime", ""}, {"data", "T2dnUwAC"}}));
  // refused by the preparation (a waveform on a file that is no voice note): the token stays
  const nlohmann::json refused = {
      {"conversation", chat}, {"token", staged["token"]}, {"tag", "up-v"}, {"wave", "AAEC"}};
  EXPECT_EQ(ann.device.call("attachment_send", refused),
            app_test::bad("a waveform belongs to a voice message"));
  nlohmann::json corrected = refused;
  corrected["note"] = "voice";
  corrected["dur"] = 1200;
  auto voice = parsed(ann.device.call("attachment_send", corrected));
  ASSERT_TRUE(voice.is_object());
  EXPECT_EQ(voice["att"]["note"], "voice");
  EXPECT_EQ(voice["att"]["key"], "");
  EXPECT_EQ(ann.device.call("attachment_send", corrected),
            app_test::bad("that file is no longer ready; attach it again"));
  // a one-part upload: exactly one progress event, complete
  std::vector<nlohmann::json> events;
  for (const auto& [event, payload] : ann.device.host.events())
    if (event == "zolt://transfer" && nlohmann::json::parse(payload)["tag"] == "up-v")
      events.push_back(nlohmann::json::parse(payload));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["done"], events[0]["total"]);
  EXPECT_EQ(events[0]["total"], voice["att"]["ct"]);

  // staged reads at other offsets all through the send do not move what the send reads
  // a file kept open, as a picked one is
  const std::filesystem::path file = dir.path() / "movie.mp4";
  app_test::write_text(file, body);
  auto opened = zolt_client::attachments::open_read(file);
  ASSERT_TRUE(opened);
  auto kept =
      app::rich::stage_file(ann.device.backend->stage(), std::move(*opened), "movie.mp4", "", body.size());
  ASSERT_TRUE(kept);
  const nlohmann::json pasted = {{"token", kept->token}};
  std::atomic<bool> sending{true};
  std::thread reader([&] {
    std::uint64_t at = 1;
    while (sending) {
      auto r = ann.device.call("attachment_staged_read",
                               {{"token", pasted["token"]}, {"offset", at}, {"len", 1000}});
      if (!r && r.error() == "that file is no longer ready; attach it again") break;  // sent
      EXPECT_TRUE(r && app::is_binary(*r)) << (r ? "json" : r.error());
      at = (at * 31 + 17) % body.size();
    }
  });
  auto sent = parsed(ann.device.call("attachment_send",
                                     {{"conversation", chat}, {"token", pasted["token"]}, {"tag", "up-m"}}));
  sending = false;
  reader.join();
  ASSERT_TRUE(sent.is_object());
  ASSERT_TRUE(zolt_client::sync_round(bob.session(), 0, zolt_client::standard_round()));
  EXPECT_EQ(bob.device.call("attachment_fetch", {{"conversation", chat}, {"id", sent["id"]}}), "null");
  std::string got;
  for (std::uint64_t at = 0; at < body.size();) {
    auto w = bob.device.call("attachment_read",
                             {{"conversation", chat}, {"id", sent["id"]}, {"offset", at}, {"len", 4194304}});
    ASSERT_TRUE(w && app::is_binary(*w));
    const auto bytes = app::binary_bytes(*w);
    ASSERT_FALSE(bytes.empty());
    got += bytes;
    at += bytes.size();
  }
  EXPECT_EQ(got, body);
}

}  // namespace
