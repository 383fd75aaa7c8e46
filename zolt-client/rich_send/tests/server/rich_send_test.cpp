// Rich sends between two accounts through the loopback test server: texts and replies (sent as
// the page sends them, through the outbox), key refreshes, the key-change guard, the outbox fallback, the
// timer, blob expiry and the maintenance step.

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "crypto/crypto.hpp"
#include "support.hpp"
#include "zolt_client/attachments/blob_requests.hpp"
#include "zolt_client/attachments/store.hpp"
#include "zolt_client/attachments/upload.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_client/messaging/outbox.hpp"
#include "zolt_client/rich_send/maintain.hpp"
#include "zolt_client/rich_send/post.hpp"
#include "zolt_client/rich_send/rules.hpp"
#include "zolt_client/rich_send/text.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/database.hpp"
#include "zolt_core/conversation.hpp"
#include "zolt_proto/clock.hpp"
#include "zolt_proto/encoding.hpp"

namespace {

namespace rich_send = zolt_client::rich_send;
namespace outbox = zolt_client::outbox;
using integration::Device;
using zolt_client::Error;
using zolt_client::Message;

// Log lines written while it lives, as "{target} {text}".
struct LogLines {
  std::mutex m;
  std::vector<std::string> lines;
  LogLines() {
    zolt_client::log::set_sink(
        [this](zolt_client::log::Level, std::string_view target, std::string_view text) {
          std::lock_guard l(m);
          lines.push_back(std::string(target) + " " + std::string(text));
        });
  }
  ~LogLines() { zolt_client::log::set_sink(nullptr); }
  // Matches on the start of the line, so a test can leave out the part of an error text that
  // varies. It takes the lock because another thread may still be logging.
  std::size_t count(std::string_view prefix) {
    std::lock_guard l(m);
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& s) { return s.starts_with(prefix); });
  }
};

// What one waiting item did on the receiving side.
struct Received {
  // True for whatever is not an application message; payload then stays null.
  bool commit = false;
  nlohmann::json payload;  // of an application message
};

class RichSend : public integration::PairInGroup {
 protected:
  void SetUp() override {
    PairInGroup::SetUp();
    if (HasFatalFailure()) return;
    // Fresh keys: no refresh commit unless a test asks for one.
    for (Device* d : {&alice, &bob})
      d->state().conversations[conversation].last_refresh = zolt_proto::unix_now();
  }

  // Every waiting item of the device, processed in order in the group.
  std::vector<Received> receive(const Device& d) {
    // Decrypts through the group core directly, so nothing here depends on the receiving client's
    // own message handling. Order matters: a key refresh has to be applied before a message
    // encrypted after it can be read.
    std::vector<Received> out;
    auto items = integration::take_inbox(d);
    EXPECT_TRUE(items) << items.error().to_string();
    if (!items) return out;
    auto& core = d.mls->core();
    for (const auto& item : *items) {
      auto bytes = zolt_proto::b64_decode(item.payload);
      auto g = core.conversation(group);
      // An unreadable item fails the test but does not end the loop, so the items behind it are
      // still processed. The returned list is then shorter than the inbox was.
      if (!bytes || !g) {
        ADD_FAILURE() << "cannot read an item";
        continue;
      }
      auto processed = g->process(core, *bytes);
      if (!processed) {
        ADD_FAILURE() << processed.error().display();
        continue;
      }
      Received r;
      if (auto* app = std::get_if<zolt_core::Processed::Application>(&processed->kind))
        r.payload = nlohmann::json::parse(integration::text_of(app->data));
      else
        r.commit = true;
      out.push_back(std::move(r));
    }
    return out;
  }

  // Fails both send paths, since one working path would let a message through. Each rule covers 20
  // requests; a test that needs the network back sooner calls clear_faults.
  void network_down() const {
    server->fault({{"path", "/v1/sealed/send"}, {"status", 503}, {"count", 20}});
    server->fault({{"path", "/v1/send"}, {"status", 503}, {"count", 20}, {"error", "down"}});
  }

  // A small blob of alice's on the server; its id.
  std::string upload_small_blob() const {
    const auto path = alice.dir / "small.bin";
    const std::string bytes(1000, 'z');
    std::ofstream(path, std::ios::binary) << bytes;
    const std::string digest = crypto::to_hex(crypto::sha256(crypto::view(bytes)));
    auto up =
        zolt_client::attachments::upload_blob(alice.client(), path, bytes.size(), std::nullopt, digest, {});
    EXPECT_TRUE(up) << up.error().to_string();
    // A failed upload gives an empty id, which is why callers assert that the id is not empty
    // before they build an attachment from it.
    return up ? up->id : std::string();
  }

  // Builds a post for post_message, which sends without going through the outbox. Tests use it for
  // members that send_text has no parameter for, such as mentions or attachments.
  rich_send::Post post(std::string body) const {
    rich_send::Post p;
    p.conversation = conversation;
    p.from = alice.id();
    p.body = std::move(body);
    return p;
  }
};

TEST_F(RichSend, TextsAndRepliesReachTheOtherAccountAndAreKept) {
  auto first = outbox::send_text(alice.handle, conversation, "hello", std::nullopt);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->id.size(), 16u);
  EXPECT_TRUE(first->mine);
  EXPECT_EQ(first->from, alice.id());
  EXPECT_FALSE(first->expires_ms);
  // The answer is the stored message itself, compared member by member, and the conversation's
  // last_ts moves to its time.
  EXPECT_EQ(alice.state().messages.list(conversation).back(), *first);
  EXPECT_EQ(alice.state().conversations[conversation].last_ts, first->ts);

  auto got = receive(bob);
  ASSERT_EQ(got.size(), 1u);
  const auto& p = got[0].payload;
  EXPECT_EQ(p["t"], "text");
  EXPECT_EQ(p["id"], first->id);
  EXPECT_EQ(p["body"], "hello");
  EXPECT_EQ(p["ts"], first->ts);
  // Optional members travel only when they hold something.
  for (const char* key : {"ttl", "reply", "att", "fwd", "thread", "mentions", "request"})
    EXPECT_FALSE(p.contains(key)) << key;

  // A reply to a stored message quotes it; an unknown one is sent without a reply.
  auto reply = outbox::send_text(alice.handle, conversation, "re", first->id);
  ASSERT_TRUE(reply) << reply.error().to_string();
  ASSERT_TRUE(reply->reply);
  EXPECT_EQ(reply->reply->id, first->id);
  // The quote names its author by account, whereas the from of the message above holds the device
  // id.
  EXPECT_EQ(reply->reply->from, alice.state().my_user_id());
  EXPECT_EQ(reply->reply->preview, "hello");
  // This id has the usual length of 16 but belongs to no stored message, so it is the lookup that
  // drops the reply, and the text still goes out.
  auto stray = outbox::send_text(alice.handle, conversation, "re?", std::string("0123456789abcdef"));
  ASSERT_TRUE(stray) << stray.error().to_string();
  EXPECT_FALSE(stray->reply);
  got = receive(bob);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].payload["reply"]["id"], first->id);
  EXPECT_FALSE(got[1].payload.contains("reply"));

  // An answered text is on disk: what a restart reads holds it.
  {
    // Reads the state file afresh instead of asking the running client, so it sees only what was
    // really written. The result is checked twice: once for an error, once for there being a saved
    // state at all.
    auto opened = zolt_client::read_saved_state(*alice.state().file);
    ASSERT_TRUE(opened && *opened);
    auto parts = zolt_client::split_state_plaintext(**opened);
    ASSERT_TRUE(parts);
    auto saved = zolt_client::Saved::from_str(parts->json);
    ASSERT_TRUE(saved);
    ASSERT_FALSE(saved->messages.at(conversation).empty());
    // The last text sent is already the last one on disk, so send_text saves before it answers.
    EXPECT_EQ(saved->messages.at(conversation).back().id, stray->id);
    EXPECT_EQ(saved->messages.at(conversation).back().body, "re?");
  }

  // Forwards, thread replies and mentions: only true `fwd`, only a non-empty list.
  auto p2 = post("fwd");
  p2.forwarded = true;
  p2.thread = first->id;
  p2.mentions = {"*"};
  auto fwd = rich_send::post_message(alice.state(), alice.client(), std::move(p2));
  ASSERT_TRUE(fwd) << fwd.error().to_string();
  got = receive(bob);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload["fwd"], true);
  EXPECT_EQ(got[0].payload["thread"], first->id);
  EXPECT_EQ(got[0].payload["mentions"], nlohmann::json::array({"*"}));
  // Counts the thread reply only: the quoting reply sent earlier named the same message and did
  // not raise the number.
  EXPECT_EQ(alice.state().messages.find(conversation, first->id)->replies, 1u);
}

TEST_F(RichSend, TextsOutsideTheLimitsAreRefusedBeforeAnythingIsSent) {
  // One case for each way out of the range: empty, nothing but white space, and 16385 bytes, one
  // more than allowed. White space alone is refused with the same text as an empty message.
  for (const std::string& text : {std::string(), std::string(" \n\t "), std::string(16385, 'a')}) {
    auto sent = outbox::send_text(alice.handle, conversation, text, std::nullopt);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().to_string(), "messages are 1..16384 bytes");
  }
  ASSERT_TRUE(outbox::send_text(alice.handle, conversation, std::string(16384, 'a'), std::nullopt));
  // Exactly one item waits although four sends were tried, so the three refused texts never
  // reached the server.
  EXPECT_EQ(receive(bob).size(), 1u);
  // A refused text is not queued either; trying it again could not help.
  EXPECT_TRUE(alice.state().rich.outbox.empty());
}

TEST_F(RichSend, KeysAreRefreshedOnlyAfterSevenDays) {
  // Holds the time still so that the sends see the same now as the test. If the clock moved on by
  // a second, the first case would pass the limit and refresh.
  zolt_proto::FixedClock clock(zolt_proto::clock_ms());
  const std::uint64_t now = zolt_proto::unix_now();
  struct Case {
    std::uint64_t last_refresh;
    bool refresh;
  };
  // Seven days are 7 * 86400 = 604800 seconds. An age of exactly that does not refresh, one second
  // more does. The last case lies 1000 seconds ahead, where a plain unsigned subtraction would
  // wrap to a huge age and refresh wrongly.
  for (const Case c : {Case{now - 604800, false}, Case{now - 604801, true}, Case{now + 1000, false}}) {
    SCOPED_TRACE(c.last_refresh);
    alice.state().conversations[conversation].last_refresh = c.last_refresh;
    ASSERT_TRUE(outbox::send_text(alice.handle, conversation, "hi", std::nullopt));
    auto got = receive(bob);
    // With a refresh, two items wait and the commit is first, so bob has the new keys before the
    // text that needs them.
    ASSERT_EQ(got.size(), c.refresh ? 2u : 1u);
    EXPECT_EQ(got[0].commit, c.refresh);
    EXPECT_EQ(got.back().payload["body"], "hi");
    // A refresh stamps the current time; without one the old value stays exactly as it was, even
    // when it lies in the future.
    EXPECT_EQ(alice.state().conversations[conversation].last_refresh, c.refresh ? now : c.last_refresh);
  }

  // A refresh the server refuses is put off; the message still goes out.
  LogLines log;
  alice.state().conversations[conversation].last_refresh = 0;
  // The commit travels by /v1/send and meets the one refusal there; the text leaves by another
  // path.
  server->fault({{"path", "/v1/send"}, {"status", 403}, {"count", 1}, {"error", "refused"}});
  auto sent = outbox::send_text(alice.handle, conversation, "still", std::nullopt);
  ASSERT_TRUE(sent) << sent.error().to_string();
  EXPECT_EQ(log.count("zolt_client::rich_send key refresh deferred: server error 403: refused"), 1u);
  // The stamp is not moved on a refusal, so the refresh is still due at the next send.
  EXPECT_EQ(alice.state().conversations[conversation].last_refresh, 0u);
  auto got = receive(bob);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload["body"], "still");
}

TEST_F(RichSend, AnUnacceptedKeyChangeStopsTheSend) {
  const std::string bob_account = bob.state().my_user_id();
  auto& contact = alice.state().contacts[bob_account];
  contact.account = bob_account;
  // A pinned device without a third value has no change waiting, so this entry does not hold up
  // the send.
  contact.devices["other@zolt.test/x"] = zolt_client::PinnedDevice{"k1", 1, std::nullopt};
  ASSERT_TRUE(outbox::send_text(alice.handle, conversation, "pinned", std::nullopt));
  // Also empties bob's inbox, so that the empty one further down speaks for the blocked text
  // alone.
  EXPECT_EQ(receive(bob).size(), 1u);

  // Now bob's real device has another key waiting beside the pinned one. That one device is enough
  // to stop the whole send.
  contact.devices[bob.id()] = zolt_client::PinnedDevice{"k2", 1, std::string("k3")};
  const std::size_t kept = alice.state().messages.list(conversation).size();
  auto sent = outbox::send_text(alice.handle, conversation, "blocked", std::nullopt);
  ASSERT_FALSE(sent);
  // The error carries the account, not the device, because safety numbers are compared per person.
  EXPECT_EQ(sent.error(), Error::key_changed(bob_account));
  EXPECT_EQ(
      sent.error().to_string(),
      bob_account + "'s keys changed; compare safety numbers, then accept the change to keep messaging");
  EXPECT_TRUE(receive(bob).empty());
  // The words stay, failed with the refusal, for the person to retry once the change is accepted.
  ASSERT_EQ(alice.state().rich.outbox.size(), 1u);
  EXPECT_EQ(alice.state().rich.outbox.front().text, "blocked");
  EXPECT_EQ(alice.state().rich.outbox.front().next_try, zolt_client::kOutboxNever);
  EXPECT_EQ(alice.state().rich.outbox.front().code, "key_changed");
  EXPECT_EQ(alice.state().messages.list(conversation).size(), kept);
}

TEST_F(RichSend, ARetryableFailureQueuesTheTextUnderItsId) {
  // An arbitrary count that is not zero, so that both a reset and an increment by the failed send
  // would show up below.
  alice.state().rich.gaps[conversation] = 7;
  const std::uint64_t last_ts = alice.state().conversations[conversation].last_ts;
  network_down();
  auto sent = outbox::send_text(alice.handle, conversation, "later", std::nullopt);
  ASSERT_FALSE(sent);
  // The caller still gets an error, but of a kind that says the text is kept; sending it again by
  // hand would make a second message.
  EXPECT_EQ(sent.error().kind(), Error::Kind::Queued);
  EXPECT_TRUE(sent.error().to_string().starts_with("queued: ")) << sent.error().to_string();
  ASSERT_EQ(alice.state().rich.outbox.size(), 1u);
  // Refers into the outbox, so it must not be used after the resize below, which can move or
  // replace the elements.
  const auto& item = alice.state().rich.outbox[0];
  EXPECT_EQ(item.text, "later");
  EXPECT_EQ(item.id.size(), 16u);
  // The attempt that just failed is already counted.
  EXPECT_EQ(item.tries, 1u);
  // A failed send changes nothing of the conversation.
  EXPECT_TRUE(alice.state().messages.list(conversation).empty());
  EXPECT_EQ(alice.state().rich.gaps[conversation], 7u);
  EXPECT_EQ(alice.state().conversations[conversation].last_ts, last_ts);

  // A full outbox keeps nothing.
  alice.state().rich.outbox.resize(zolt_client::OutboxItem::max_items);
  sent = outbox::send_text(alice.handle, conversation, "more", std::nullopt);
  ASSERT_FALSE(sent);
  // With no room left the answer is a plain error and not a queued one, so the caller knows the
  // text was not kept.
  EXPECT_EQ(sent.error().to_string(), "too many unsent messages");
  EXPECT_EQ(alice.state().rich.outbox.size(), zolt_client::OutboxItem::max_items);
}

TEST_F(RichSend, PostsThatCannotBeMadeAreRefusedUnchanged) {
  auto& conv = alice.state().conversations[conversation];
  conv.archived = true;
  auto sent = outbox::send_text(alice.handle, conversation, "x", std::nullopt);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().to_string(), "this conversation is archived (read-only); unarchive it to post");
  conv.archived = false;
  // Three hex digits do not make whole bytes, while the 32 digits are well formed but name no
  // group. Both give the same not-found answer.
  for (const std::string& id : {std::string("abc"), std::string("00112233445566778899aabbccddeeff")}) {
    auto p = post("x");
    p.conversation = id;
    auto r = rich_send::post_message(alice.state(), alice.client(), std::move(p));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::not_found());
  }
  EXPECT_TRUE(receive(bob).empty());
  // Neither refusal leaves anything to retry, unlike the network failure and the key change.
  EXPECT_TRUE(alice.state().rich.outbox.empty());
}

TEST_F(RichSend, AMessageThatLeftIsSentEvenWhenTheFinalSaveFails) {
  LogLines log;
  // The save before the payload leaves must pass and the one after it fail: the server holds
  // its answer while the state's saves are switched to fail.
  const zolt_client::StateFile file = *alice.state().file;
  // Turns saving back on however the test ends, including an early return from a failed ASSERT.
  struct Cleanup {
    const zolt_client::StateFile& file;
    ~Cleanup() { file.fail_saves(false); }
  } cleanup{file};
  // The held answer is the window for the switch: the rule counts as used as soon as the post
  // arrives, the answer follows 1500 ms later, and the thread looks every 20 ms.
  server->fault({{"path", "/v1/sealed/send"}, {"action", "delay"}, {"delay_ms", 1500}});
  // Planted once the server holds the post (its rule used up): the save before it is done.
  std::thread plant([&] {
    // Gives up after a minute, so that join cannot hang if the post never reaches the server.
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
      auto rules = server->admin("GET", "/faults");
      if ((rules && (*rules)["faults"].empty()) || std::chrono::steady_clock::now() > end) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    file.fail_saves(true);
  });
  auto sent = rich_send::post_message(alice.state(), alice.client(), post("sent once"));
  // Joined before the first ASSERT, because a return with the thread still joinable would
  // terminate the whole test program.
  plant.join();
  // Answered as sent: a caller seeing an error would send it again and bob would get it twice.
  ASSERT_TRUE(sent) << sent.error().to_string();
  // The failed save is reported here and nowhere else; the message is still listed in memory.
  EXPECT_EQ(log.count("zolt_client::rich_send rich: save: storage: "), 1u);
  EXPECT_EQ(alice.state().messages.list(conversation).back().id, sent->id);
  auto got = receive(bob);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload["id"], sent->id);
}

TEST_F(RichSend, TheTimerIsToldThenStored) {
  // Stands for a roster that was told about an earlier timer. Setting a new one has to drop this
  // entry, as checked below.
  alice.state().rich.ttl_announced[conversation] = "old";
  auto set = rich_send::set_disappearing(alice.handle, conversation, 86400);
  ASSERT_TRUE(set) << set.error().to_string();
  const auto& conv = alice.state().conversations[conversation];
  EXPECT_EQ(conv.ttl, 86400u);
  EXPECT_NE(conv.ttl_set_at, 0u);
  EXPECT_FALSE(alice.state().rich.ttl_announced.contains(conversation));
  const Message line = alice.state().messages.list(conversation).back();
  EXPECT_EQ(line.system, "You set disappearing messages to 1 day");
  // One time is used in three places: the system line, the stored ttl_set_at and the ts that bob
  // receives.
  EXPECT_EQ(line.ts, conv.ttl_set_at);
  auto got = receive(bob);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload,
            (nlohmann::json{{"t", "settings"}, {"v", 1}, {"ttl", 86400}, {"ts", conv.ttl_set_at}}));

  // Messages under the timer carry it and expire with it.
  auto text = outbox::send_text(alice.handle, conversation, "brief", std::nullopt);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->ttl, 86400u);
  // The timer is in seconds and the expiry in milliseconds, so 86400 adds 86400000 to the send
  // time.
  EXPECT_EQ(text->expires_ms, text->ts + 86400000);
  EXPECT_EQ(receive(bob).at(0).payload["ttl"], 86400);

  // Not a preset, or no network: nothing changes.
  auto odd = rich_send::set_disappearing(alice.handle, conversation, 7200);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().to_string(), "disappearing timer must be a preset");
  network_down();
  EXPECT_FALSE(rich_send::set_disappearing(alice.handle, conversation, 300));
  EXPECT_EQ(conv.ttl, 86400u);
  // Needed before going on, since the rules set by network_down would also fail the sends in the
  // loop below.
  server->clear_faults();
  EXPECT_TRUE(receive(bob).empty());

  // Zero and no value both switch the timer off. Either way the stored ttl is cleared, not set to
  // 0, and the system line says off.
  for (const std::optional<std::uint64_t> off :
       {std::optional<std::uint64_t>(0), std::optional<std::uint64_t>()}) {
    ASSERT_TRUE(rich_send::set_disappearing(alice.handle, conversation, off));
    EXPECT_FALSE(conv.ttl);
    EXPECT_EQ(alice.state().messages.list(conversation).back().system,
              "You set disappearing messages to off");
    auto off_got = receive(bob);
    ASSERT_EQ(off_got.size(), 1u);
    // Accepts a missing ttl as well as an explicit null.
    EXPECT_TRUE(off_got[0].payload.value("ttl", nlohmann::json()).is_null()) << off_got[0].payload;
  }
}

TEST_F(RichSend, UploadedBlobsExpireWithTheirMessage) {
  // Set straight in the state, so no settings message goes to bob and his inbox holds only the
  // post.
  alice.state().conversations[conversation].ttl = 300;
  const std::string blob = upload_small_blob();
  ASSERT_FALSE(blob.empty());
  zolt_client::Attachment att;
  att.id = blob;
  att.owner = true;
  att.downloaded = true;
  // An empty body is accepted here because the post carries an attachment; send_text refuses it.
  auto p = post("");
  p.att = att;
  auto sent = rich_send::post_message(alice.state(), alice.client(), std::move(p));
  ASSERT_TRUE(sent) << sent.error().to_string();
  // Nothing is left waiting because the server took the expiry during the send.
  EXPECT_TRUE(alice.state().rich.blob_expiries.empty());
  // The payload's copy carries no local flags.
  auto got = receive(bob);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload["att"]["id"], blob);
  EXPECT_EQ(got[0].payload["att"].value("owner", false), false);
  EXPECT_EQ(got[0].payload["att"].value("downloaded", false), false);

  // A refused expiry waits for the maintenance step; the send still succeeds.
  server->fault({{"path", "/v1/blobs/" + blob + "/expire"}, {"status", 503}, {"count", 1}});
  p = post("");
  p.att = att;
  sent = rich_send::post_message(alice.state(), alice.client(), std::move(p));
  ASSERT_TRUE(sent) << sent.error().to_string();
  ASSERT_EQ(alice.state().rich.blob_expiries.size(), 1u);
  EXPECT_EQ(alice.state().rich.blob_expiries[0].id, blob);
  // The expiry is kept in whole seconds: a send at 1700000000999 ms gives 1700000000 + 300 =
  // 1700000300.
  EXPECT_EQ(alice.state().rich.blob_expiries[0].expires, sent->ts / 1000 + 300);

  // Received attachments and messages without a timer ask nothing.
  att.owner = false;
  p = post("");
  p.att = att;
  ASSERT_TRUE(rich_send::post_message(alice.state(), alice.client(), std::move(p)));
  EXPECT_EQ(alice.state().rich.blob_expiries.size(), 1u);

  rich_send::maintain(alice.state(), alice.client());
  EXPECT_TRUE(alice.state().rich.blob_expiries.empty());
  // A pair whose blob is gone (404) is done with too.
  alice.state().rich.blob_expiries.push_back({std::string(64, 'e'), 1});
  rich_send::maintain(alice.state(), alice.client());
  EXPECT_TRUE(alice.state().rich.blob_expiries.empty());
}

TEST_F(RichSend, MaintenancePurgesExpiredMessagesAndDeletesTheirBlobs) {
  // Keeps the client's clock at now; otherwise message b, which has one millisecond left, would
  // expire as well.
  zolt_proto::FixedClock clock(zolt_proto::clock_ms());
  const std::uint64_t now = zolt_proto::unix_now_ms();
  const std::string blob = upload_small_blob();
  ASSERT_FALSE(blob.empty());
  const auto store = zolt_client::attachments::attachments_dir(alice.state());
  std::filesystem::create_directories(store);
  // The local copy is a file named after the blob id, and it has to go together with the blob on
  // the server.
  std::ofstream(store / blob) << "sealed";

  zolt_client::Attachment att;
  att.id = blob;
  att.owner = true;
  auto message = [&](std::string id, std::optional<std::uint64_t> expires) {
    Message m;
    m.id = std::move(id);
    m.ts = now - 1000;
    m.expires_ms = expires;
    return m;
  };
  // The limit is inclusive: a expires exactly now and goes, b has 1 ms left and stays, c is 5 ms
  // over and goes, d has no expiry and stays. Both a and c carry the same attachment, so their
  // shared blob must be listed for deletion only once.
  alice.state().messages.rewrite(conversation, [&](auto& list) {
    list.push_back(message("a", now));
    list.back().att = att;
    list.push_back(message("b", now + 1));
    // Message b outlives the one it quotes. Its preview has to be blanked with a, or the expired
    // words would live on in the quote.
    list.back().reply = zolt_client::ReplyRef{"a", "x", "quoted"};
    list.push_back(message("c", now - 5));
    list.back().att = att;
    list.push_back(message("d", std::nullopt));
  });

  auto events = rich_send::maintain(alice.state(), alice.client());
  ASSERT_EQ(events.size(), 1u);
  const auto* expired = std::get_if<zolt_client::ClientEvent::Expired>(&events[0].value);
  ASSERT_NE(expired, nullptr);
  EXPECT_EQ(expired->conversation, conversation);
  // One event covers the whole conversation, with the ids in list order.
  EXPECT_EQ(expired->ids, (std::vector<std::string>{"a", "c"}));
  const auto list = alice.state().messages.list(conversation);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "b");
  EXPECT_EQ(list[0].reply->preview, "");
  EXPECT_EQ(list[1].id, "d");
  EXPECT_FALSE(std::filesystem::exists(store / blob));
  // Listed once, deleted on the server, and the list emptied.
  EXPECT_TRUE(alice.state().rich.blob_deletes.empty());
  // Asks the server itself, since an empty list alone would not show that the blob is gone there.
  auto status = zolt_client::attachments::blob_status(alice.client(), blob);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), Error::not_found());
  EXPECT_TRUE(rich_send::maintain(alice.state(), alice.client()).empty());
}

TEST_F(RichSend, BlobDeletesStopAtTheFirstFailureAndGoTenARound) {
  LogLines log;
  auto& deletes = alice.state().rich.blob_deletes;
  // Twelve ids of 64 characters that differ only in the last one. None was ever uploaded, so the
  // server answers 404 unless a rule says otherwise.
  for (int i = 0; i < 12; ++i) deletes.push_back(std::string(63, 'a') + "0123456789ab"[i]);
  // Gone already (404) counts as deleted; the 4th fails and ends the round.
  server->fault({{"path", "/v1/blobs/" + deletes[3]}, {"status", 500}, {"count", 1}});
  rich_send::maintain(alice.state(), alice.client());
  // The ids ending in 0, 1 and 2 are done with, 12 - 3 = 9. The one that failed stays at the front
  // and is the first to be tried again.
  ASSERT_EQ(deletes.size(), 9u);
  EXPECT_EQ(deletes.front(), std::string(63, 'a') + "3");
  EXPECT_EQ(log.count("zolt_client::rich_send blob delete: server error 500"), 1u);
  rich_send::maintain(alice.state(), alice.client());
  // The rule was used up in the first round, and the nine that are left fit into a single one.
  EXPECT_TRUE(deletes.empty());
}

TEST_F(RichSend, TimersAndPicturesAreAnnouncedOnceARoster) {
  // Both sides hold the same timer with the same time, as they would after a settings message had
  // gone round.
  for (Device* d : {&alice, &bob}) {
    auto& conv = d->state().conversations[conversation];
    conv.ttl = 3600;
    conv.ttl_set_at = 5;
  }
  // Only the member that sorts first sends the timer; the other records the roster at once.
  Device& first = alice.id() < bob.id() ? alice : bob;
  Device& second = alice.id() < bob.id() ? bob : alice;
  // The member that must stay silent goes first, so anything it sent by mistake would show in the
  // other's inbox.
  rich_send::maintain(second.state(), second.client());
  EXPECT_TRUE(receive(first).empty());
  EXPECT_TRUE(second.state().rich.ttl_announced.contains(conversation));
  rich_send::maintain(first.state(), first.client());
  auto got = receive(second);
  ASSERT_EQ(got.size(), 1u);
  // The ts is the time the timer was set, 5, not the time of the announcement, so telling it again
  // does not make it look newer.
  EXPECT_EQ(got[0].payload, (nlohmann::json{{"t", "settings"}, {"v", 1}, {"ttl", 3600}, {"ts", 5}}));
  rich_send::maintain(first.state(), first.client());
  EXPECT_TRUE(receive(second).empty());

  // A picture set: announced once to the roster, and again once it is removed.
  auto& profile = alice.state().rich.profile;
  // With no picture set and none removed there is nothing to announce.
  rich_send::maintain(alice.state(), alice.client());
  EXPECT_TRUE(receive(bob).empty());
  profile.mine = zolt_client::Avatar{"iVBORw0KGgo=", 77};
  rich_send::maintain(alice.state(), alice.client());
  got = receive(bob);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload,
            (nlohmann::json{{"t", "profile"}, {"v", 1}, {"avatar", "iVBORw0KGgo="}, {"ts", 77}}));
  auto g = zolt_client::load_group(alice.state(), conversation);
  ASSERT_TRUE(g);
  // What is remembered is a digest of the members, so the run below, with the same roster, stays
  // silent.
  EXPECT_EQ(profile.announced[conversation], rich_send::roster_digest(alice.state(), **g));
  rich_send::maintain(alice.state(), alice.client());
  EXPECT_TRUE(receive(bob).empty());
  // A removal goes out although the roster has not changed. It carries a null avatar and the time
  // of removal, 99, which is later than the picture's 77.
  profile.mine.reset();
  profile.removed_at = 99;
  rich_send::maintain(alice.state(), alice.client());
  got = receive(bob);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, (nlohmann::json{{"t", "profile"}, {"v", 1}, {"avatar", nullptr}, {"ts", 99}}));
}

}  // namespace
