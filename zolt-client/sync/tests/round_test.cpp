// Sync rounds of real devices against the loopback test server: the order of the phases, what is
// acknowledged when, items that cannot be applied, and rounds cut off between save and
// acknowledgement that must neither lose nor repeat anything.

#include "zolt_client/sync/round.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "support.hpp"
#include "sync_support.hpp"
#include "zolt_client/net/calls.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/database.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/sync/applied.hpp"
#include "zolt_core/conversation.hpp"
#include "zolt_proto/encoding.hpp"

namespace integration {
namespace {

namespace net = zolt_client::net;
using zolt_client::ClientEvent;
using zolt_client::Error;
using zolt_client::RoundParts;
using zolt_client::State;

// The calls the round made beside messaging: "receipts", "due", "teams" and the step areas.
struct Applied {
  std::mutex m;
  std::vector<std::string> calls;
};

// Messages through the engine; every other call of the round is noted.
RoundParts test_parts(Applied& applied) {
  RoundParts parts;
  parts.process_group_message = process_with_engine;
  auto note = [&applied](std::string what) {
    std::lock_guard lock(applied.m);
    applied.calls.push_back(std::move(what));
  };
  parts.flush_receipts = [note](State&, const net::Client&) { note("receipts"); };
  parts.run_due = [note](State&, const net::Client&) {
    note("due");
    return std::vector<ClientEvent>{};
  };
  parts.teams_touched = [note](State&, const net::Client&, const std::vector<ClientEvent>&) {
    note("teams");
    return std::vector<ClientEvent>{};
  };
  for (const char* area : {"first", "second"}) {
    parts.steps.push_back({area, [note, area](State&, const net::Client&) {
                             note(area);
                             return std::vector<ClientEvent>{};
                           }});
  }
  return parts;
}

std::vector<std::string> alerts(const std::vector<ClientEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (auto* a = std::get_if<ClientEvent::Alert>(&e.value)) out.push_back(a->detail);
  return out;
}

class Round : public SharedServerTest {
 protected:
  void SetUp() override {
    SharedServerTest::SetUp();
    if (HasFatalFailure()) return;
    alice = server->new_account("alice");
    const std::string bob = server->new_account("bob");
    laptop = enroll_or_fail(*server, alice, "laptop");
    desk = enroll_or_fail(*server, bob, "desk");
    parts = test_parts(applied);
  }

  std::expected<std::vector<ClientEvent>, Error> round(const Device& d) {
    return zolt_client::sync_round(d.handle, 0, parts);
  }
  crypto::Bytes invite(const Device& owner, const std::vector<const Device*>& members) {
    return integration::invite(owner, members);
  }

  std::size_t waiting(const Device& d) const { return integration::waiting(*server, d); }

  std::vector<std::string> calls() {
    std::lock_guard lock(applied.m);
    auto out = applied.calls;
    applied.calls.clear();
    return out;
  }

  Applied applied;
  RoundParts parts;
  std::string alice;
  Device laptop, desk;
};

TEST_F(Round, AnEmptyInboxRunsTheStepsAndTheDueMessagesOnly) {
  auto events = round(laptop);
  ASSERT_TRUE(events) << events.error().to_string();
  EXPECT_TRUE(events->empty());
  EXPECT_EQ(calls(), (std::vector<std::string>{"first", "second", "due"}));
  // A step guarded by its condition is left out.
  parts.steps[1].when = [](const State&) { return false; };
  ASSERT_TRUE(round(laptop));
  EXPECT_EQ(calls(), (std::vector<std::string>{"first", "due"}));
}

TEST_F(Round, AWelcomeAndMessagesAreAppliedSavedAcknowledgedAndTheKeyPackagesToppedUp) {
  const crypto::Bytes group = invite(desk, {&laptop});
  send_text(desk, group, {&laptop}, "one");
  send_text(desk, group, {&laptop}, "two");
  EXPECT_EQ(waiting(laptop), 3u);

  auto events = round(laptop);
  ASSERT_TRUE(events) << events.error().to_string();
  EXPECT_EQ(texts(laptop), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(calls(), (std::vector<std::string>{"first", "second", "receipts", "due", "teams"}));
  EXPECT_EQ(waiting(laptop), 0u);
  ASSERT_FALSE(events->empty());
  const std::string id = zolt_proto::hex_encode(group);
  EXPECT_EQ(events->front(), (ClientEvent{ClientEvent::Conversation{id}}));

  const auto& c = laptop.state().conversations.at(id);
  EXPECT_TRUE(c.active);
  EXPECT_EQ(c.title, desk.state().my_user_id());
  EXPECT_EQ(c.members.size(), 2u);
  // Enrolment left 2 packages and the Welcome used one: the round made it 50 again.
  auto count = net::upload_key_packages(laptop.client(), {});
  ASSERT_TRUE(count);
  EXPECT_EQ(count->available, 50u);

  // What was applied is in the state file: a restart has the group and the conversation.
  auto again = reopen(laptop);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->state().conversations.contains(id));
  EXPECT_TRUE(again->state().mls->conversation(group));
}

TEST_F(Round, AWelcomeForAStoredConversationKeepsItsSettings) {
  const crypto::Bytes group = invite(desk, {&laptop});
  const std::string id = zolt_proto::hex_encode(group);
  zolt_client::ConversationInfo stored;
  stored.id = id;
  stored.title = "Plans";
  stored.topic = "the trip";
  stored.pins = {"m1"};
  stored.unread = 4;
  stored.mentions = 2;
  stored.last_ts = zolt_client::now_ms() + 3'600'000;  // ahead of now: never moves back
  stored.kind = zolt_client::ConvKind::channel;
  laptop.state().conversations[id] = stored;
  ASSERT_TRUE(round(laptop));
  const auto& c = laptop.state().conversations.at(id);
  EXPECT_EQ(c.title, "Plans");
  EXPECT_EQ(c.topic, "the trip");
  EXPECT_EQ(c.pins, stored.pins);
  EXPECT_EQ(c.kind, zolt_client::ConvKind::channel);
  EXPECT_EQ(c.unread, 0u);
  EXPECT_EQ(c.mentions, 0u);
  EXPECT_EQ(c.last_ts, stored.last_ts);
  EXPECT_TRUE(c.active);
}

TEST_F(Round, ItemsThatCannotBeAppliedAreAcknowledgedAndTheOthersStillApplied) {
  const crypto::Bytes group = invite(desk, {&laptop});
  ASSERT_TRUE(round(laptop));
  const std::string id = zolt_proto::hex_encode(group);

  // A second group the laptop never joined: its messages are for an unknown conversation.
  Device phone = enroll_or_fail(*server, alice, "phone");
  const crypto::Bytes other = invite(desk, {&phone});
  auto put = [&](crypto::ByteView bytes) {
    auto sent = net::send(desk.client(), {laptop.id()}, bytes);
    ASSERT_TRUE(sent) << sent.error().to_string();
  };
  auto raw = [&](std::string text) { return crypto::Bytes(text.begin(), text.end()); };
  put(raw("not an MLS message at all"));
  send_text(desk, other, {&laptop}, "for another group");
  send_text(desk, group, {&laptop}, "before");
  // A Welcome that fits none of the laptop's key packages: the phone's, sent to the laptop.
  {
    auto& core = desk.mls->core();
    auto g = core.create_conversation();
    auto claimed = net::claim_key_packages(desk.client(), phone.state().my_user_id(), phone.id());
    ASSERT_TRUE(claimed && claimed->devices.size() == 1);
    auto commit = g->add_members(core, {*zolt_proto::b64_decode(claimed->devices[0].key_package)});
    ASSERT_TRUE(commit && commit->welcome);
    put(*commit->welcome);
  }
  // The same ciphertext twice (the repeat is skipped without a word), then a message of the known
  // group that does not decrypt: a copy with its last byte changed.
  {
    auto g = *desk.mls->core().conversation(group);
    auto ct = g.encrypt(desk.mls->core(), crypto::view("twice"));
    ASSERT_TRUE(ct);
    put(*ct);
    put(*ct);
    crypto::Bytes spoiled = *ct;
    spoiled.back() ^= 1;
    put(spoiled);
  }
  send_text(desk, group, {&laptop}, "after");

  auto events = round(laptop);
  ASSERT_TRUE(events) << events.error().to_string();
  EXPECT_EQ(texts(laptop), (std::vector<std::string>{"before", "twice", "after"}));
  EXPECT_EQ(waiting(laptop), 0u);
  auto found = alerts(*events);
  ASSERT_EQ(found.size(), 2u) << ::testing::PrintToString(found);
  EXPECT_TRUE(found[0].starts_with("could not join a conversation: ")) << found[0];
  EXPECT_TRUE(found[1].starts_with("a message could not be read: ")) << found[1];
  EXPECT_FALSE(laptop.state().conversations.contains(zolt_proto::hex_encode(other)));
  EXPECT_TRUE(laptop.state().conversations.contains(id));
}

// The MLS library's class of a refusal reaches the round's alert: a message that does not parse or
// breaks the rules is told as its sender's doing, one this device's copy of the group cannot take
// now as this device's, and a signature or decryption that fails as neither.
TEST_F(Round, AMessageTheLibraryRefusesIsToldAsTheSendersOrThisDevicesDoing) {
  const crypto::Bytes group = invite(desk, {&laptop});
  ASSERT_TRUE(round(laptop));
  auto put = [&](crypto::ByteView bytes) {
    auto sent = net::send(desk.client(), {laptop.id()}, bytes);
    ASSERT_TRUE(sent) << sent.error().to_string();
  };
  auto ciphertext = [&](std::string_view text) {
    auto g = *desk.mls->core().conversation(group);
    auto ct = g.encrypt(desk.mls->core(), crypto::view(text));
    EXPECT_TRUE(ct);
    return ct ? *ct : crypto::Bytes{};
  };
  // Through the engine: a copy whose last byte changed does not decrypt; a copy that names an
  // epoch five past the group's is from keys this device does not hold.
  crypto::Bytes spoiled = ciphertext("spoiled");
  spoiled.back() ^= 1;
  put(spoiled);
  crypto::Bytes ahead = ciphertext("ahead");
  // version, wire format, the group id with its one-byte length, then the epoch (big-endian).
  ASSERT_LT(ahead[4], 64);
  const std::size_t epoch_last = 4 + 1 + ahead[4] + 7;
  ASSERT_LT(epoch_last, ahead.size());
  ahead[epoch_last] = static_cast<std::uint8_t>(ahead[epoch_last] + 5);
  put(ahead);
  auto events = round(laptop);
  ASSERT_TRUE(events) << events.error().to_string();
  auto found = alerts(*events);
  ASSERT_EQ(found.size(), 2u) << ::testing::PrintToString(found);
  const std::string unreadable = "a message could not be read: ";
  EXPECT_TRUE(found[0].starts_with(unreadable)) << found[0];
  EXPECT_EQ(found[0].find(zolt_client::kSendersFault), std::string::npos) << found[0];
  EXPECT_EQ(found[0].find(zolt_client::kThisDevicesFault), std::string::npos) << found[0];
  EXPECT_EQ(found[1], unreadable + "crypto: mls: message from an epoch whose secrets are not kept. " +
                          std::string(zolt_client::kThisDevicesFault));

  // Each class as the engine would carry it, for messages of the group.
  using Class = zolt_client::MlsError::Class;
  const std::vector<std::pair<std::optional<Class>, std::string>> told = {
      {Class::Decode, ". " + std::string(zolt_client::kSendersFault)},
      {Class::Validation, ". " + std::string(zolt_client::kSendersFault)},
      {Class::State, ". " + std::string(zolt_client::kThisDevicesFault)},
      {Class::Crypto, ""},
      {std::nullopt, ""},
  };
  std::size_t next = 0;
  parts.process_group_message = [&](State&, const net::Client&, std::string_view,
                                    crypto::ByteView) -> std::expected<std::vector<ClientEvent>, Error> {
    const auto library = told.at(next++).first;
    return std::unexpected(Error::from_core_text(
        zolt_client::MlsError(zolt_client::MlsError::Kind::Mls, "mls: refused", "refused", 0, library)));
  };
  for (std::size_t i = 0; i < told.size(); ++i) put(ciphertext("one of " + std::to_string(told.size())));
  events = round(laptop);
  ASSERT_TRUE(events) << events.error().to_string();
  found = alerts(*events);
  ASSERT_EQ(found.size(), told.size()) << ::testing::PrintToString(found);
  for (std::size_t i = 0; i < told.size(); ++i)
    EXPECT_EQ(found[i], unreadable + "crypto: mls: refused" + told[i].second) << i;
}

TEST_F(Round, AFailedSaveOrAcknowledgementLeavesTheItemsForTheNextRoundWhichAppliesThemOnce) {
  const crypto::Bytes group = invite(desk, {&laptop});
  ASSERT_TRUE(round(laptop));
  send_text(desk, group, {&laptop}, "kept");

  // The acknowledgement fails after the save: the items come again and are not applied twice.
  server->fault({{"path", "/v1/inbox/ack"}, {"status", 503}});
  auto failed = round(laptop);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is_retryable());
  EXPECT_EQ(waiting(laptop), 1u);
  EXPECT_EQ(texts(laptop), (std::vector<std::string>{"kept"}));
  // The process ends here; the restarted device finds the item again.
  auto restarted = reopen(laptop);
  ASSERT_TRUE(restarted) << restarted.error();
  auto events = zolt_client::sync_round(restarted->handle, 0, parts);
  ASSERT_TRUE(events) << events.error().to_string();
  EXPECT_TRUE(alerts(*events).empty()) << ::testing::PrintToString(alerts(*events));
  EXPECT_EQ(texts(*restarted), (std::vector<std::string>{"kept"}));
  EXPECT_EQ(waiting(laptop), 0u);

  // A save that fails: nothing is acknowledged.
  send_text(desk, group, {&laptop}, "unsaved");
  auto& state = restarted->state();
  const auto file = *state.file;
  state.file = zolt_client::StateFile::create(restarted->dir / "gone" / "deeper", crypto::random_bytes(32));
  ASSERT_FALSE(zolt_client::sync_round(restarted->handle, 0, parts));
  EXPECT_EQ(waiting(laptop), 1u);
  state.file = file;
}

// A commit whose answer was lost stays pending while the other members already moved to the
// epoch it opens. The round sends it again before the items, in memory or after a restart, so
// the next message of the others can be read without this device posting anything.
TEST_F(Round, ACommitWhoseAnswerWasLostGoesOutAgainBeforeTheItems) {
  const auto& steps = zolt_client::standard_round().steps;
  auto step = std::find_if(steps.begin(), steps.end(),
                           [](const zolt_client::PeriodicStep& s) { return s.area == "handshakes"; });
  ASSERT_NE(step, steps.end());
  parts.steps.insert(parts.steps.begin(), *step);

  const crypto::Bytes group = invite(laptop, {&desk});
  ASSERT_TRUE(round(desk));
  Device* reader = &laptop;
  Device restarted;
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "after a restart" : "in memory");
    {
      auto mine = reader->state().mls->conversation(group);
      ASSERT_TRUE(mine) << mine.error().text;
      const std::uint64_t epoch = (*mine)->epoch();
      auto commit = (*mine)->self_update();
      ASSERT_TRUE(commit) << commit.error().text;
      server->fault({{"path", "/v1/send"}, {"action", "cut_body"}});
      auto sent =
          zolt_client::send_handshake(reader->state(), reader->client(), **mine, {desk.id()}, *commit);
      ASSERT_FALSE(sent);
      EXPECT_TRUE((*mine)->has_pending_commit());
      EXPECT_EQ((*mine)->epoch(), epoch);
    }
    ASSERT_TRUE(zolt_client::has_unsent_handshakes(reader->state(), zolt_proto::hex_encode(group)));
    if (restart) {
      auto again = reopen(*reader);
      ASSERT_TRUE(again) << again.error();
      restarted = std::move(*again);
      reader = &restarted;
    }
    // The server took the commit: the desk merges it and writes in the new epoch.
    ASSERT_TRUE(round(desk));
    const std::string text = restart ? "second" : "first";
    send_text(desk, group, {reader}, text);

    auto events = zolt_client::sync_round(reader->handle, 0, parts);
    ASSERT_TRUE(events) << events.error().to_string();
    EXPECT_TRUE(alerts(*events).empty()) << ::testing::PrintToString(alerts(*events));
    const auto got = texts(*reader);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), text);
    EXPECT_FALSE(zolt_client::has_unsent_handshakes(reader->state(), zolt_proto::hex_encode(group)));
    auto merged = reader->state().mls->conversation(group);
    ASSERT_TRUE(merged);
    EXPECT_FALSE((*merged)->has_pending_commit());
    // The same commit was not queued a second time for the desk.
    EXPECT_EQ(waiting(desk), 0u);
  }
}

// Signing out removes the state file while a round of the retired session may still be under
// way; the commands take the lock between the round's phases. That round must not write the
// file back, nor acknowledge what it could not save.
TEST_F(Round, ARoundWhoseDeviceSignedOutBetweenItsPhasesNeverWritesTheStateFile) {
  const crypto::Bytes group = invite(desk, {&laptop});
  send_text(desk, group, {&laptop}, "late");
  const std::filesystem::path path = zolt_client::database_path(laptop.state().file->dir());
  ASSERT_TRUE(std::filesystem::exists(path));
  parts.steps.push_back({"sign out", [](State& state, const net::Client&) {
                           // what signing out does under the lock
                           EXPECT_TRUE(zolt_client::remove_state_file(*state.file));
                           state.file.reset();
                           return std::vector<ClientEvent>{};
                         }});
  auto events = round(laptop);
  ASSERT_FALSE(events);
  EXPECT_EQ(events.error().kind(), Error::Kind::Storage);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(waiting(laptop), 2u);                                     // nothing acknowledged
  EXPECT_EQ(calls(), (std::vector<std::string>{"first", "second"}));  // no receipts flushed
}

TEST_F(Round, AnInboxReplyThatDoesNotParseEndsTheRoundBeforeAnything) {
  server->fault({{"path", "/v1/inbox"}, {"action", "garbage"}});
  auto events = round(laptop);
  ASSERT_FALSE(events);
  EXPECT_EQ(events.error().to_string(), "protocol: bad response: error decoding response body");
  EXPECT_TRUE(calls().empty());
}

// The server holds the poll at most for its wait: one silent past that and a grace is taken as
// unreachable, so the loop reports the device offline instead of waiting for the client's limit.
TEST_F(Round, AnInboxSilentPastItsWaitAndTheGraceEndsTheRoundAsANetworkFailure) {
  server->fault({{"path", "/v1/inbox"}, {"action", "delay"}, {"delay_ms", (net::kInboxGrace + 3) * 1000}});
  auto events = round(laptop);
  ASSERT_FALSE(events);
  EXPECT_EQ(events.error().kind(), Error::Kind::Network) << events.error().to_string();
  EXPECT_TRUE(calls().empty());
}

TEST_F(Round, TheOutboxUploaderStartsOnlyForADueItemAndOnlyOnce) {
  std::atomic<int> started{0};
  parts.start_uploader = [&](const zolt_client::state::ClientHandle&) { ++started; };
  auto& outbox = laptop.state().rich.outbox;
  outbox.emplace_back();
  outbox.back().next_try = zolt_client::now_ms() / 1000 + 3600;
  ASSERT_TRUE(round(laptop));
  EXPECT_EQ(started, 0);
  outbox.back().next_try = 0;
  ASSERT_TRUE(round(laptop));
  EXPECT_EQ(started, 1);
  EXPECT_TRUE(laptop.handle.uploader->load());  // the uploader has not ended
  ASSERT_TRUE(round(laptop));
  EXPECT_EQ(started, 1);
  // Without an uploader to start the flag goes back at once.
  laptop.handle.uploader->store(false);
  parts.start_uploader = nullptr;
  ASSERT_TRUE(round(laptop));
  EXPECT_FALSE(laptop.handle.uploader->load());
}

TEST_F(Round, ACommandWaitingDuringThePeriodicStepsRunsBeforeTheItems) {
  const crypto::Bytes group = invite(desk, {&laptop});
  ASSERT_TRUE(round(laptop));
  send_text(desk, group, {&laptop}, "hello");
  std::atomic<bool> command_ran{false};
  std::atomic<bool> ran_before_item{false};
  std::jthread command;
  parts.steps.push_back({"slow", [&](State&, const net::Client&) {
                           // A command asks for the state while the round holds it.
                           command = std::jthread([&] {
                             std::lock_guard lock(laptop.handle.state->lock);
                             command_ran = true;
                           });
                           std::this_thread::sleep_for(std::chrono::milliseconds(200));
                           return std::vector<ClientEvent>{};
                         }});
  auto process = parts.process_group_message;
  parts.process_group_message = [&](State& state, const net::Client& api, std::string_view id,
                                    crypto::ByteView bytes) {
    ran_before_item = command_ran.load();
    return process(state, api, id, bytes);
  };
  ASSERT_TRUE(round(laptop));
  command.join();
  EXPECT_TRUE(ran_before_item);
  EXPECT_EQ(texts(laptop), (std::vector<std::string>{"hello"}));
}

TEST(Applied, TheRecordMatchesIdAndPayloadAndSurvivesItsEncoding) {
  auto engine = zolt_client::CoreMls::create("a@zolt.test/x");
  ASSERT_TRUE(engine);
  const std::vector<zolt_client::AppliedItem> items = {zolt_client::applied_item(7, "AAAA"),
                                                       zolt_client::applied_item(-1, "BBBB"),
                                                       zolt_client::applied_item(1LL << 40, "")};
  zolt_client::record_applied(**engine, items);
  EXPECT_EQ(zolt_client::applied_items(**engine), items);
  EXPECT_NE(zolt_client::applied_item(7, "AAAA"), zolt_client::applied_item(7, "AAAB"));
  EXPECT_NE(zolt_client::applied_item(7, "AAAA"), zolt_client::applied_item(8, "AAAA"));
  zolt_client::record_applied(**engine, {});
  EXPECT_TRUE(zolt_client::applied_items(**engine).empty());
}

// The list as a state file written earlier holds it: 24 bytes an item, the id (eight bytes, most
// significant first) and the digest's first 16 bytes; a record of another length reads as none.
TEST(Applied, AStoredListReadsTheSameAndIsWrittenBackUnchanged) {
  auto engine = zolt_client::CoreMls::create("a@zolt.test/x");
  ASSERT_TRUE(engine);
  crypto::Bytes stored = {0, 0, 0, 0, 0, 0, 0, 7};
  for (std::uint8_t i = 1; i <= 16; ++i) stored.push_back(i);
  for (int i = 0; i < 8; ++i) stored.push_back(0xff);
  for (std::uint8_t i = 0; i < 16; ++i) stored.push_back(static_cast<std::uint8_t>(0xa0 + i));
  ASSERT_TRUE((*engine)->put_client_record("sync.applied", stored));
  auto items = zolt_client::applied_items(**engine);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].id, 7);
  EXPECT_EQ(items[0].digest[0], 1);
  EXPECT_EQ(items[0].digest[15], 16);
  EXPECT_EQ(items[1].id, -1);
  EXPECT_EQ(items[1].digest[15], 0xaf);

  (*engine)->erase_client_record("sync.applied");
  zolt_client::record_applied(**engine, items);
  auto written = (*engine)->client_record("sync.applied");
  ASSERT_TRUE(written);
  EXPECT_EQ(crypto::Bytes(written->begin(), written->end()), stored);

  stored.pop_back();
  ASSERT_TRUE((*engine)->put_client_record("sync.applied", stored));
  EXPECT_TRUE(zolt_client::applied_items(**engine).empty());
}

}  // namespace
}  // namespace integration
