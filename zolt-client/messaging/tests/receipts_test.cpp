// Receipts batched per conversation and sent to the devices of the messages' senders.

#include "zolt_client/messaging/receipts.hpp"

#include <gtest/gtest.h>
#include <sqlite3mc/sqlite3.h>

#include <functional>
#include <utility>
#include <vector>

#include "../../tests/support/counted_flushes.hpp"
#include "../../tests/support/counted_steps.hpp"
#include "harness.hpp"
#include "zolt_client/engine/mls_core.hpp"
#include "zolt_client/records/payload/payload.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/send/start.hpp"
#include "zolt_client/state/database.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_proto/encoding.hpp"

namespace messaging_test {
namespace {

namespace zc = zolt_client;

// Each test starts with one conversation between Alice and Bob that the laptop opened and the
// other three devices have joined. Tests put ids straight into the laptop's pending lists, or mark
// messages read, then look at what arrives in the inboxes of Bob's devices and of Alice's phone.
class Receipts : public TwoAccounts {
 protected:
  void SetUp() override {
    TwoAccounts::SetUp();
    // A fatal assertion in the base SetUp returns from that function only, so without this check
    // the code below would go on with devices that may not exist.
    if (HasFatalFailure()) return;
    auto started = zc::start_conversation(laptop.state(), laptop.client(), zc::Announcer{}, {user(bob)}, "",
                                          std::nullopt, std::nullopt);
    ASSERT_TRUE(started) << started.error().to_string();
    id = started->id;
    // Syncing takes the Welcomes out of the inboxes, so later counts see just what a test sends,
    // and receipts_of finds a group to open the payloads in.
    for (Device* d : {&phone, &desk, &bob_phone}) ASSERT_TRUE(sync(*d).errors.empty());
  }
  // Messages on the laptop: `n` from Bob's desk, ids "m0".."m{n-1}", and one of its own.
  std::vector<std::string> store_from_bob(std::size_t n) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < n; ++i) {
      zc::Message m;
      // Counting from 1000 keeps the ids equally long, so text order is also the order of
      // appending: 450 messages run from m1000 to m1449. With plain numbers m10 would sort before
      // m9, and a sorted list of pending ids would not match the returned one.
      m.id = "m" + std::to_string(1000 + i);
      m.from = desk.id();
      laptop.state().messages.append(id, m);
      ids.push_back(m.id);
    }
    // Stored but left out of the returned ids, so a test can show that the laptop's own message
    // earns no receipt.
    zc::Message own;
    own.id = "mine";
    own.from = laptop.id();
    own.mine = true;
    laptop.state().messages.append(id, own);
    return ids;
  }
  // The receipt payloads waiting for a device, opened in its group.
  std::vector<zc::Payload::Receipt> receipts_of(Device& d) {
    std::vector<zc::Payload::Receipt> out;
    auto items = integration::take_inbox(d);
    EXPECT_TRUE(items);
    if (!items) return out;
    // Loaded once for the whole batch, so the one group object processes the payloads in the order
    // they arrived.
    auto group = group_of(d, id);
    for (const auto& item : *items) {
      auto bytes = zolt_proto::b64_decode(item.payload);
      auto opened = group->process(*bytes);
      EXPECT_TRUE(opened) << opened.error().text;
      if (!opened) continue;
      auto p = zc::Payload::from_json(opened->plaintext);
      EXPECT_TRUE(p);
      // std::get throws for any other kind of payload, so a stray message fails the test instead
      // of being skipped.
      if (p) out.push_back(std::get<zc::Payload::Receipt>(p->value));
    }
    return out;
  }

  // The devices' databases open through it, their log flushes counted.
  zolt_testing::CountedFlushes::InPlace counted_;
  std::string id;
};

TEST_F(Receipts, PendingIdsGoInPayloadsOfTwoHundredToTheSendersDevicesOnly) {
  auto ids = store_from_bob(450);
  auto& pending = laptop.state().rich.receipts.pending_delivered[id];
  pending.insert(ids.begin(), ids.end());
  // The first id is the laptop's own message and the second was never stored, so neither leads to
  // a sender. The flush must still clear them, or they would stay pending for good.
  laptop.state().rich.receipts.pending_read[id] = {"mine", "unknown"};
  zc::receipts::flush(laptop.state(), laptop.client());
  EXPECT_TRUE(laptop.state().rich.receipts.pending_delivered.empty());
  EXPECT_TRUE(laptop.state().rich.receipts.pending_read.empty());  // nobody to send those to
  // The messages came from the desk alone, yet Bob's phone gets the same three payloads: a receipt
  // goes to the sender's account, not just to the device that wrote.
  for (Device* d : {&desk, &bob_phone}) {
    auto got = receipts_of(*d);
    ASSERT_EQ(got.size(), 3u) << d->id();
    std::vector<std::string> all;
    for (const auto& r : got) {
      EXPECT_EQ(r.kind, "d");
      all.insert(all.end(), r.ids.begin(), r.ids.end());
    }
    EXPECT_EQ(got[0].ids.size(), 200u);
    EXPECT_EQ(got[1].ids.size(), 200u);
    EXPECT_EQ(got[2].ids.size(), 50u);
    EXPECT_EQ(all, ids);
  }
  // The phone is Alice's, and none of the messages came from her account's other device.
  EXPECT_EQ(waiting(*server, phone), 0u);
}

TEST_F(Receipts, AFlushWorksAtMostOnceEveryTwoSeconds) {
  auto ids = store_from_bob(2);
  auto& r = laptop.state().rich.receipts;
  // Both maps empty: nothing happens and the time of the last flush stays.
  r.last_flush = 0;
  zc::receipts::flush(laptop.state(), laptop.client());
  EXPECT_EQ(r.last_flush, 0u);

  r.pending_read[id] = {ids[0]};
  // Half a second short of the limit, which leaves room for a slow run before the flush reads the
  // clock.
  r.last_flush = zc::now_ms() - 1500;
  zc::receipts::flush(laptop.state(), laptop.client());
  // The map is keyed by conversation, so 1 here means the conversation's entry is still there, not
  // that one id is.
  EXPECT_EQ(r.pending_read.size(), 1u);
  EXPECT_EQ(waiting(*server, desk), 0u);

  r.last_flush = zc::now_ms() - 2000;
  zc::receipts::flush(laptop.state(), laptop.client());
  EXPECT_TRUE(r.pending_read.empty());
  auto got = receipts_of(desk);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, "r");
  EXPECT_EQ(got[0].ids, std::vector<std::string>{ids[0]});
}

TEST_F(Receipts, AFailedSendKeepsTheListWholeForTheNextFlush) {
  auto ids = store_from_bob(3);
  auto& r = laptop.state().rich.receipts;
  r.pending_delivered[id] = {ids.begin(), ids.end()};
  // Both send routes answer 503 once, so the flush fails whichever it uses, even if it turns from
  // one to the other.
  server->fault({{"path", "/v1/sealed/send"}, {"status", 503}, {"count", 1}});
  server->fault({{"path", "/v1/send"}, {"status", 503}, {"count", 1}});
  zc::receipts::flush(laptop.state(), laptop.client());
  EXPECT_EQ(r.pending_delivered.at(id).size(), 3u);

  // Moves the last flush back by the full interval, so the retry is not held up by the two-second
  // limit.
  r.last_flush = zc::now_ms() - 2000;
  zc::receipts::flush(laptop.state(), laptop.client());
  EXPECT_TRUE(r.pending_delivered.empty());
  auto got = receipts_of(desk);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ids.size(), 3u);
}

// A receipt leaves without a walk through the chat: what the flush runs on the database stays
// the same with a hundred times the other messages, after a start that read none of them.
TEST_F(Receipts, AFlushReadsNoneOfTheChatsOtherMessages) {
  auto ids = store_from_bob(1);
  // Goes into the filler ids so that they differ between calls: the second call adds x1-0 to
  // x1-2999.
  int round = 0;
  auto work = [&](int more) -> std::int64_t {
    for (int i = 0; i < more; ++i) {
      zc::Message m;
      m.id = "x" + std::to_string(round) + "-" + std::to_string(i);
      m.from = desk.id();
      laptop.state().messages.append(id, m);
    }
    EXPECT_TRUE(laptop.state().save());
    auto db = laptop.handle.state->committed.database();
    if (!db) return -1;
    // Started again from the database: its lists are read from their rows when used.
    const zc::StateFile file = *laptop.state().file;
    const std::string api = laptop.state().config.api;
    std::shared_ptr<zc::CoreMls> core;
    auto restored = zc::restore_saved_state(
        file,
        [&](std::string_view device, crypto::ByteView key,
            crypto::ByteView blob) -> std::expected<std::shared_ptr<zc::MlsAccess>, zc::MlsError> {
          auto engine = zc::CoreMls::restore(device, key, blob);
          if (!engine) return std::unexpected(engine.error());
          // The state gets the engine through its interface; this keeps the concrete pointer, so
          // laptop.mls and the restored state share one engine.
          core = *engine;
          return std::shared_ptr<zc::MlsAccess>(*engine);
        });
    EXPECT_TRUE(restored && *restored);
    if (!restored || !*restored) return -1;
    auto handle = zc::ClientHandle::create(std::move(**restored), api);
    EXPECT_TRUE(handle);
    if (!handle) return -1;
    laptop.handle = std::move(*handle);
    laptop.mls = core;
    // The chat's list must not be in memory yet, otherwise a flush that walks it would cost no
    // database steps and the measurement would miss it.
    EXPECT_FALSE(laptop.state().messages.held(id));
    auto& r = laptop.state().rich.receipts;
    r.pending_delivered[id] = {ids[0]};
    r.last_flush = 0;
    const std::int64_t ops = zolt_testing::steps_during(
        db->writer().handle(), [&] { zc::receipts::flush(laptop.state(), laptop.client()); });
    EXPECT_TRUE(r.pending_delivered.empty());
    EXPECT_EQ(receipts_of(desk).size(), 1u);
    (void)receipts_of(bob_phone);
    ++round;
    return ops;
  };
  const std::int64_t few = work(0);
  const std::int64_t many = work(3000);
  ASSERT_GT(few, 0);
  // A quarter of slack absorbs small differences: if the short chat takes 400 steps, the long one
  // must stay below 500, far less than reading 3,000 more rows would add.
  EXPECT_LT(many, few + few / 4) << "with 2 messages " << few << ", with 3,002 " << many;
}

// What a receipt or a payload advances in its group is on disk before it leaves, and that flush
// of the disk waits with the lock released, as the send itself does.
TEST_F(Receipts, TheGroupIsFlushedToTheDiskWithoutTheLockBeforeAPayloadLeaves) {
  zolt_testing::CountedFlushes& flushes = zolt_testing::CountedFlushes::get();
  struct Seen {
    zolt_client::FairMutex* lock;
    std::atomic<int> held{0}, free{0};
  };
  auto ids = store_from_bob(1);
  // Writes the stored message out first, so that the flushes counted below belong to the sends.
  ASSERT_TRUE(laptop.state().save());
  const std::vector<std::pair<const char*, std::function<void(zc::State&)>>> sends = {
      {"a receipt",
       [&](zc::State& st) {
         auto& r = st.rich.receipts;
         r.pending_delivered[id] = {ids[0]};
         r.last_flush = 0;
         zc::receipts::flush(st, laptop.client());
         EXPECT_TRUE(r.pending_delivered.empty());
       }},
      {"a payload to the conversation",
       [&](zc::State& st) {
         auto group = zc::load_group(st, id);
         ASSERT_TRUE(group);
         EXPECT_TRUE(zc::post_to_conversation(st, laptop.client(), **group, bytes_of("{}")));
       }},
  };
  for (const auto& [what, send] : sends) {
    SCOPED_TRACE(what);
    Seen seen{&laptop.handle.state->lock};
    flushes.on_flush(
        [](void* arg) {
          auto* s = static_cast<Seen*>(arg);
          ++(s->lock->held_here() ? s->held : s->free);
        },
        &seen);
    {
      std::lock_guard lock(laptop.handle.state->lock);
      // Declared after the guard, so it is destroyed first, while the mutex is still owned. The
      // send starts with the lock held, and this object is what lets it be given up during waits.
      zc::ReleaseAtNetwork release(laptop.state());
      send(laptop.state());
    }
    // The hook holds the address of `seen`, which ends with this round, so it is removed before
    // then.
    flushes.on_flush(nullptr, nullptr);
    // One flush without the lock is enough to pass; flushes under it are reported in the message
    // but not ruled out.
    EXPECT_GE(seen.free.load(), 1) << "flushed under the lock " << seen.held.load()
                                   << " times, never without it";
    // The inboxes are emptied after this check so that the next send is again counted from zero.
    EXPECT_EQ(waiting(*server, desk), 1u);
    ASSERT_TRUE(integration::take_inbox(desk));
    ASSERT_TRUE(integration::take_inbox(bob_phone));
    ASSERT_TRUE(integration::take_inbox(phone));
  }
}

// Marking read sends one read receipt for each unread incoming message, and tells the account's
// other device whether or not read receipts are on.
TEST_F(Receipts, MarkingReadQueuesOneReceiptPerUnreadMessage) {
  for (const bool receipts_on : {true, false}) {
    SCOPED_TRACE(receipts_on);
    auto& r = laptop.state().rich.receipts;
    r.settings.read = receipts_on;
    // Without this the second round would fall within two seconds of the first one's flush and be
    // held back.
    r.last_flush = 0;
    // Both rounds store the same ids, so the first round's messages are cleared before they are
    // added again.
    laptop.state().messages.set(id, {});
    auto ids = store_from_bob(3);
    laptop.state().messages.rewrite(
        id, [](auto& list) { list[1].read = true; });  // already read: not marked again
    // Follows the message marked read above: m1001 goes, and m1000 and m1002 are the ids a receipt
    // should name.
    ids.erase(ids.begin() + 1);
    // A system line has no sender to answer, so its id must not turn up in the receipt.
    zc::Message line;
    line.id = "line";
    line.system = "You added bob@zolt.test";
    laptop.state().messages.append(id, line);
    laptop.state().conversations[id].unread = 2;

    auto marked = zc::mark_read(laptop.handle, id);
    ASSERT_TRUE(marked);
    // Marking and sending are two steps: mark_read returns what has to go out, and that result is
    // handed over here.
    zc::send_read_marks(laptop.handle, id, std::move(*marked));
    EXPECT_EQ(laptop.state().conversations[id].unread, 0u);
    EXPECT_TRUE(r.pending_read.empty());
    for (Device* d : {&desk, &bob_phone}) {
      auto got = receipts_of(*d);
      if (!receipts_on) {
        EXPECT_TRUE(got.empty()) << d->id();
        continue;
      }
      ASSERT_EQ(got.size(), 1u) << d->id();
      EXPECT_EQ(got[0].kind, "r");
      EXPECT_EQ(got[0].ids, ids);
    }
    EXPECT_EQ(waiting(*server, phone), 1u);  // the own-device "read" record
    ASSERT_TRUE(integration::take_inbox(phone));

    // Nothing is unread any more: nothing goes out.
    r.last_flush = 0;
    // Opens the time limit again, so the silence checked below comes from having nothing unread
    // and not from a flush held back.
    auto again = zc::mark_read(laptop.handle, id);
    ASSERT_TRUE(again);
    zc::send_read_marks(laptop.handle, id, std::move(*again));
    for (const Device* d : {&desk, &bob_phone, &phone}) EXPECT_EQ(waiting(*server, *d), 0u) << d->id();
  }
}

}  // namespace
}  // namespace messaging_test
