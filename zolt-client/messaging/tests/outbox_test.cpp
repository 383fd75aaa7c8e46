// The outbox: items sent by the worker or on request, retried with back-off across an outage,
// given up with an alert when they fail for good, never sent twice at once.

#include "zolt_client/state_ops/outbox.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "../../tests/support/counted_flushes.hpp"
#include "harness.hpp"
#include "zolt_client/attachments/store.hpp"
#include "zolt_client/messaging/outbox.hpp"
#include "zolt_client/send/start.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_testing/fork.hpp"

namespace messaging_test {
namespace {

namespace zc = zolt_client;
using zc::ClientEvent;

// Polls `done` until it holds or a minute has passed; whether it held.
template <class F>
bool until(F done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class Outbox : public Messaging {
 protected:
  void SetUp() override {
    Messaging::SetUp();
    if (HasFatalFailure()) return;
    alice = account("alice");
    bob = account("bob");
    laptop = enroll(alice, "laptop");
    desk = enroll(bob, "desk");
    auto started = zc::start_conversation(laptop.state(), laptop.client(), zc::Announcer{}, {user(bob)}, "",
                                          std::nullopt, std::nullopt);
    ASSERT_TRUE(started) << started.error().to_string();
    id = started->id;
    ASSERT_TRUE(sync(desk).errors.empty());
  }
  zc::OutboxItem& queue_text(const std::string& item_id, const std::string& text,
                             std::optional<std::string> conversation = std::nullopt) {
    zc::OutboxItem item;
    item.id = item_id;
    item.conversation = conversation.value_or(id);
    item.text = text;
    laptop.state().rich.outbox.push_back(item);
    return laptop.state().rich.outbox.back();
  }
  const zc::OutboxItem* item(const std::string& item_id) {
    for (const auto& i : laptop.state().rich.outbox)
      if (i.id == item_id) return &i;
    return nullptr;
  }
  void outage(int requests) {
    server->fault({{"path", "/v1/sealed/send"}, {"status", 503}, {"count", requests}});
    server->fault({{"path", "/v1/send"}, {"status", 503}, {"count", requests}});
  }

  std::string alice, bob, id;
  Device laptop, desk;
};

TEST_F(Outbox, AnOutageOfSomeRoundsIsRetriedWithBackOffAndDeliveredOnce) {
  queue_text("00000000000000a1", "through the outage");
  std::uint64_t start = zc::now_secs();
  for (std::uint32_t round = 1; round <= 3; ++round) {
    outage(1);
    ASSERT_TRUE(zc::outbox::claim_worker(laptop.handle));
    EXPECT_FALSE(zc::outbox::claim_worker(laptop.handle));  // one worker at a time
    zc::outbox::worker(laptop.handle);
    EXPECT_FALSE(laptop.handle.uploader->load());
    const auto* waiting_item = item("00000000000000a1");
    ASSERT_TRUE(waiting_item);
    EXPECT_EQ(waiting_item->tries, round);
    const std::uint64_t delay = std::min<std::uint64_t>(15u << round, 600);
    EXPECT_GE(waiting_item->next_try, start + delay);
    EXPECT_LE(waiting_item->next_try, zc::now_secs() + delay);
    EXPECT_EQ(waiting_item->error, "server error 503: injected fault");
    // Not due until its time has come.
    EXPECT_FALSE(zc::outbox::claim_worker(laptop.handle));
    laptop.state().rich.outbox.front().next_try = 0;
  }
  ASSERT_TRUE(zc::outbox::claim_worker(laptop.handle));
  zc::outbox::worker(laptop.handle);
  EXPECT_TRUE(laptop.state().rich.outbox.empty());
  const auto sent = laptop.state().messages.find(id, "00000000000000a1");
  ASSERT_TRUE(sent);  // the message keeps the item's id
  EXPECT_EQ(sent->body, "through the outage");
  EXPECT_EQ(waiting(*server, desk), 1u);
}

TEST_F(Outbox, AnExplicitRetryAnswersQueuedAndAFailureForGoodIsToldOnce) {
  queue_text("00000000000000b1", "retry me");
  outage(1);
  auto queued = zc::outbox::send_item(laptop.handle, "00000000000000b1", {});
  ASSERT_FALSE(queued);
  EXPECT_EQ(queued.error().to_string(), "queued: server error 503: injected fault");

  // Three due items, the second into a conversation this device does not hold: the worker
  // sends the first and the third; the second is refused for good, with an alert, and stays with
  // its words and the refusal for the person to decide, never due again by itself.
  laptop.state().rich.outbox.clear();
  queue_text("00000000000000c1", "one");
  queue_text("00000000000000c2", "two", std::string(32, 'e'));
  queue_text("00000000000000c3", "three");
  std::vector<ClientEvent> told;
  std::vector<std::string> sent_told;
  ASSERT_TRUE(zc::outbox::claim_worker(laptop.handle));
  zc::outbox::worker(laptop.handle, [&](std::vector<ClientEvent> e) {
    for (auto& one : e)
      if (auto* m = std::get_if<ClientEvent::Message>(&one.value))
        sent_told.push_back(m->message->body);
      else
        told.push_back(std::move(one));
  });
  // Each text sent is told as its message.
  EXPECT_EQ(sent_told, (std::vector<std::string>{"one", "three"}));
  auto refused_for_good = [&](const std::string& item_id) {
    const auto* kept = item(item_id);
    ASSERT_TRUE(kept) << item_id << " was lost";
    EXPECT_EQ(kept->next_try, zc::kOutboxNever);
    EXPECT_EQ(kept->error, "not found");
    EXPECT_EQ(kept->code, "not_found");
    EXPECT_TRUE(kept->text);
  };
  ASSERT_EQ(laptop.state().rich.outbox.size(), 1u);
  refused_for_good("00000000000000c2");
  EXPECT_EQ(told, (std::vector<ClientEvent>{{ClientEvent::Alert{std::string(32, 'e'), std::nullopt,
                                                                "a message could not be sent: not found"}}}));
  EXPECT_FALSE(zc::outbox::claim_worker(laptop.handle));
  EXPECT_EQ(waiting(*server, desk), 2u);
  // Retried, it is refused again, and still kept.
  auto again = zc::outbox::send_item(laptop.handle, "00000000000000c2", {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "not found");
  refused_for_good("00000000000000c2");

  // Refused for good on request: the refusal is the answer, once, and the text stays.
  laptop.state().rich.outbox.clear();
  queue_text("00000000000000c4", "four", std::string(32, 'e'));
  auto refused = zc::outbox::send_item(laptop.handle, "00000000000000c4", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "not found");
  refused_for_good("00000000000000c4");
  // Before a new text of its conversation: refused, told as the worker tells it, and kept.
  laptop.state().rich.outbox.clear();
  queue_text("00000000000000c5", "five", std::string(32, 'e'));
  told.clear();
  EXPECT_TRUE(zc::outbox::send_waiting(laptop.handle, std::string(32, 'e'), [&](std::vector<ClientEvent> e) {
    told.insert(told.end(), e.begin(), e.end());
  }));
  refused_for_good("00000000000000c5");
  EXPECT_EQ(told, (std::vector<ClientEvent>{{ClientEvent::Alert{std::string(32, 'e'), std::nullopt,
                                                                "a message could not be sent: not found"}}}));
  laptop.state().rich.outbox.clear();

  // The person gives a waiting item up; then it is gone, and a retry of it is "not found".
  queue_text("00000000000000c6", "six");
  outage(1);
  ASSERT_FALSE(zc::outbox::send_item(laptop.handle, "00000000000000c6", {}));
  ASSERT_TRUE(zc::outbox::discard(laptop.handle, "00000000000000c6"));
  EXPECT_TRUE(laptop.state().rich.outbox.empty());
  // Given up again: nothing is there to remove, which is no failure.
  EXPECT_TRUE(zc::outbox::discard(laptop.handle, "00000000000000c6"));
  auto gone = zc::outbox::send_item(laptop.handle, "00000000000000c6", {});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().to_string(), "not found");
}

TEST_F(Outbox, AnItemBeingSentCannotBeSentOrDiscardedAgain) {
  queue_text("00000000000000d1", "once");
  server->fault({{"path", "/v1/sealed/send"}, {"action", "delay"}, {"delay_ms", 1500}});
  std::expected<zc::Message, zc::Error> first = std::unexpected(zc::Error::not_found());
  std::thread sending([&] { first = zc::outbox::send_item(laptop.handle, "00000000000000d1", {}); });
  // Once the server holds the post (its rule used up), the first send is certainly under way.
  const bool reached = until([&] {
    auto f = server->admin("GET", "/faults");
    return f && (*f)["faults"].empty();
  });
  auto second = zc::outbox::send_item(laptop.handle, "00000000000000d1", {});
  auto discarded = zc::outbox::discard(laptop.handle, "00000000000000d1");
  sending.join();
  ASSERT_TRUE(reached);
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), "this message is being sent");
  ASSERT_FALSE(discarded);
  EXPECT_EQ(discarded.error().to_string(), "this message is being sent");
  EXPECT_EQ(waiting(*server, desk), 1u);
}

TEST_F(Outbox, AnUploadWhoseFileIsGoneFailsForGoodAndAnUploadedOneIsPostedWithItsBlob) {
  zc::OutboxItem item;
  item.id = "00000000000000e1";
  item.conversation = id;
  item.upload.emplace();
  item.upload->tmp = ".up-00000000000000e1";
  item.upload->name = "photo.jpg";
  item.upload->mime = "image/jpeg";
  laptop.state().rich.outbox.push_back(item);
  auto gone = zc::outbox::send_item(laptop.handle, "00000000000000e1", {});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().to_string(), "the encrypted file for this upload is gone");
  EXPECT_TRUE(laptop.state().rich.outbox.empty()) << "nothing is left to send";

  // Once on the server (its blob recorded, its file already moved), a retry only posts.
  item.upload->blob = zc::BlobExpiry{std::string(64, 'f'), 1'900'000'000};
  laptop.state().rich.outbox.push_back(item);
  auto posted = zc::outbox::send_item(laptop.handle, "00000000000000e1", {});
  ASSERT_TRUE(posted) << posted.error().to_string();
  ASSERT_TRUE(posted->att);
  EXPECT_EQ(posted->att->id, std::string(64, 'f'));
  EXPECT_TRUE(posted->att->owner);
  EXPECT_TRUE(laptop.state().rich.outbox.empty());
}

TEST_F(Outbox, AReplyLostOnTheWayIsQueuedAndTheResendArrivesOnce) {
  queue_text("00000000000000e1", "lost answer");
  server->fault({{"path", "/v1/sealed/send"}, {"status", 503}});
  server->fault({{"path", "/v1/send"}, {"action", "cut_body"}});
  auto first = zc::outbox::send_item(laptop.handle, "00000000000000e1", {});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().to_string(), "queued: network: the server's answer was lost");
  EXPECT_EQ(waiting(*server, desk), 1u) << "the server took it";
  ASSERT_TRUE(zc::outbox::send_item(laptop.handle, "00000000000000e1", {}));
  EXPECT_TRUE(laptop.state().rich.outbox.empty());
  Synced got = sync(desk);
  EXPECT_TRUE(got.errors.empty()) << got.errors.front();
  ASSERT_EQ(desk.state().messages.list(id).size(), 1u);
  EXPECT_EQ(desk.state().messages.list(id).front().body, "lost answer");
}

// The device stops at the two moments where the outbox could send a message twice: while the
// server takes the post, and after the post was stored but before the outbox was told.
TEST_F(Outbox, ASendCutShortByTheDeviceStoppingArrivesOnceAfterARestart) {
  // Stored as sent, the item still queued: the restart finds it sent and posts nothing.
  queue_text("00000000000000f1", "stored");
  ASSERT_TRUE(zc::outbox::deliver(laptop.handle, *item("00000000000000f1"), {}));
  ASSERT_TRUE(laptop.state().save());
  laptop = restart(*server, laptop);
  ASSERT_TRUE(item("00000000000000f1"));
  ASSERT_TRUE(zc::outbox::claim_worker(laptop.handle));
  zc::outbox::worker(laptop.handle);
  EXPECT_TRUE(laptop.state().rich.outbox.empty());
  EXPECT_EQ(waiting(*server, desk), 1u);

  // Killed while the server serves the post: nothing of the send was saved after it went out.
  queue_text("00000000000000f2", "served");
  ASSERT_TRUE(laptop.state().save());
  server->fault({{"path", "/v1/send"}, {"action", "delay"}, {"delay_ms", 6000}});
  const pid_t pid = zolt_testing::fork_when_quiet();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    zc::outbox::worker(laptop.handle);
    ::_exit(0);
  }
  const bool reached = until([&] {
    auto f = server->admin("GET", "/faults");
    return f && (*f)["faults"].empty();
  });
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(reached);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the send ended before the device was stopped";
  ASSERT_TRUE(until([&] { return waiting(*server, desk) == 2u; })) << "the server serves it anyway";
  laptop = restart(*server, laptop);
  ASSERT_TRUE(item("00000000000000f2"));
  ASSERT_TRUE(zc::outbox::claim_worker(laptop.handle));
  zc::outbox::worker(laptop.handle);
  EXPECT_TRUE(laptop.state().rich.outbox.empty());

  std::vector<std::string> mine, theirs;
  for (const auto& m : laptop.state().messages.list(id)) mine.push_back(m.body);
  Synced got = sync(desk);
  EXPECT_TRUE(got.errors.empty()) << got.errors.front();
  for (const auto& m : desk.state().messages.list(id)) theirs.push_back(m.body);
  EXPECT_EQ(mine, (std::vector<std::string>{"stored", "served"}));
  EXPECT_EQ(theirs, (std::vector<std::string>{"stored", "served"}));
}

}  // namespace
// The page's text send, stopped while the server takes its post: the sender's copy was kept
// before the message left, so after the restart it is there, and the recipient has it once.
TEST_F(Outbox, ATextSendStoppedMidCallKeepsTheSendersCopy) {
  server->fault({{"path", "/v1/sealed/send"}, {"status", 503}});
  server->fault({{"path", "/v1/send"}, {"action", "delay"}, {"delay_ms", 6000}});
  const pid_t pid = zolt_testing::fork_when_quiet();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    (void)zc::outbox::send_text(laptop.handle, id, "cut off", std::nullopt);
    ::_exit(0);
  }
  const bool reached = until([&] {
    auto f = server->admin("GET", "/faults");
    return f && (*f)["faults"].empty();
  });
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(reached);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the send ended before the device was stopped";
  ASSERT_TRUE(until([&] { return waiting(*server, desk) == 1u; })) << "the server serves it anyway";
  laptop = restart(*server, laptop);
  ASSERT_EQ(laptop.state().rich.outbox.size(), 1u);
  EXPECT_EQ(laptop.state().rich.outbox.front().text, "cut off");
  EXPECT_EQ(laptop.state().rich.outbox.front().tries, 0u);
  ASSERT_TRUE(zc::outbox::claim_worker(laptop.handle));
  zc::outbox::worker(laptop.handle);
  EXPECT_TRUE(laptop.state().rich.outbox.empty());
  ASSERT_EQ(laptop.state().messages.list(id).size(), 1u);
  EXPECT_EQ(laptop.state().messages.list(id).front().body, "cut off");
  Synced got = sync(desk);
  EXPECT_TRUE(got.errors.empty()) << got.errors.front();
  std::vector<std::string> theirs;
  for (const auto& m : desk.state().messages.list(id)) theirs.push_back(m.body);
  EXPECT_EQ(theirs, (std::vector<std::string>{"cut off"}));
}

// A text the server refuses for good at its first send is kept with its words and the refusal,
// never sent again by itself, also after a restart, until the person retries it (it goes out,
// once) or gives it up.
TEST_F(Outbox, ATextRefusedForGoodAtItsFirstSendStaysWithItsWordsAcrossARestart) {
  for (const bool retried : {true, false}) {
    SCOPED_TRACE(retried ? "retried" : "given up");
    const std::string text = retried ? "refused, then retried" : "refused, then given up";
    server->fault({{"path", "/v1/sealed/send"}, {"status", 400}, {"error", "refused"}});
    server->fault({{"path", "/v1/send"}, {"status", 400}, {"error", "refused"}});
    auto sent = zc::outbox::send_text(laptop.handle, id, text, std::nullopt);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().to_string(), "server error 400: refused");
    server->clear_faults();
    laptop = restart(*server, laptop);
    ASSERT_EQ(laptop.state().rich.outbox.size(), 1u);
    const zc::OutboxItem kept = laptop.state().rich.outbox.front();
    EXPECT_EQ(kept.text, text);
    EXPECT_EQ(kept.next_try, zc::kOutboxNever);
    EXPECT_EQ(kept.error, "server error 400: refused");
    EXPECT_EQ(kept.code, "server");
    EXPECT_FALSE(zc::outbox::claim_worker(laptop.handle));  // it waits for the person
    if (retried) {
      auto again = zc::outbox::send_item(laptop.handle, kept.id, {});
      ASSERT_TRUE(again) << again.error().to_string();
      EXPECT_EQ(again->id, kept.id);
    } else {
      ASSERT_TRUE(zc::outbox::discard(laptop.handle, kept.id));
    }
    EXPECT_TRUE(laptop.state().rich.outbox.empty());
    Synced got = sync(desk);
    EXPECT_TRUE(got.errors.empty()) << got.errors.front();
    std::size_t arrived = 0;
    for (const auto& m : desk.state().messages.list(id)) arrived += m.body == text;
    EXPECT_EQ(arrived, retried ? 1u : 0u);
  }
}

// In one conversation nothing overtakes a text that still waits: the worker holds the later items
// back, a new text waits behind it, and sending what waits delivers them in the order typed.
TEST_F(Outbox, TextsOfAConversationGoOutInTheOrderTheyWereTyped) {
  zc::OutboxItem& first = queue_text("00000000000000c1", "first");
  first.tries = 1;
  first.next_try = zc::now_secs() + 600;
  queue_text("00000000000000c2", "second");  // due, but behind the first
  ASSERT_TRUE(zc::outbox::claim_worker(laptop.handle));
  zc::outbox::worker(laptop.handle);
  EXPECT_EQ(laptop.state().rich.outbox.size(), 2u);
  EXPECT_EQ(waiting(*server, desk), 0u);

  // The new text sends what waits first: the first fails again, so the new one waits behind it.
  outage(1);
  auto third = zc::outbox::send_text(laptop.handle, id, "third", std::nullopt);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().kind(), zc::Error::Kind::Queued);
  std::vector<std::string> queued;
  for (const auto& i : laptop.state().rich.outbox) queued.push_back(i.text.value_or(""));
  EXPECT_EQ(queued, (std::vector<std::string>{"first", "second", "third"}));

  EXPECT_TRUE(zc::outbox::send_waiting(laptop.handle, id));
  EXPECT_TRUE(laptop.state().rich.outbox.empty());
  Synced got = sync(desk);
  EXPECT_TRUE(got.errors.empty()) << got.errors.front();
  std::vector<std::string> mine, theirs;
  for (const auto& m : laptop.state().messages.list(id)) mine.push_back(m.body);
  for (const auto& m : desk.state().messages.list(id)) theirs.push_back(m.body);
  EXPECT_EQ(mine, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(theirs, (std::vector<std::string>{"first", "second", "third"}));
}

// The worker picks the first waiting text while a new text of the same conversation comes in
// right after it: whichever takes the conversation's turn first sends the waiting texts first,
// and the new one after them. (The client-state lock is held by the test until both wait for it,
// the worker first, so the new text takes the lock between the worker's pick and its attempt.)
TEST_F(Outbox, ANewTextComingBetweenTheWorkersPickAndItsTurnGoesAfterTheWaitingOnes) {
  queue_text("00000000000000a1", "waiting first");
  queue_text("00000000000000a2", "waiting second");
  ASSERT_TRUE(zc::outbox::claim_worker(laptop.handle));
  std::unique_lock held(laptop.handle.state->lock);
  std::thread worker([&] { zc::outbox::worker(laptop.handle); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the worker waits for the lock
  std::expected<zc::Message, zc::Error> typed = std::unexpected(zc::Error::not_found());
  std::thread sender([&] { typed = zc::outbox::send_text(laptop.handle, id, "typed now", std::nullopt); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // and the new text behind it
  held.unlock();
  sender.join();
  worker.join();
  EXPECT_TRUE(typed || typed.error().kind() == zc::Error::Kind::Queued) << typed.error().to_string();
  ASSERT_TRUE(until([&] {
    std::lock_guard lock(laptop.handle.state->lock);
    return laptop.state().rich.outbox.empty();
  }));
  std::vector<std::string> mine, theirs;
  for (const auto& m : laptop.state().messages.list(id)) mine.push_back(m.body);
  Synced got = sync(desk);
  EXPECT_TRUE(got.errors.empty()) << got.errors.front();
  for (const auto& m : desk.state().messages.list(id)) theirs.push_back(m.body);
  const std::vector<std::string> in_order{"waiting first", "waiting second", "typed now"};
  EXPECT_EQ(mine, in_order);
  EXPECT_EQ(theirs, in_order);
}

// The typed text's copy and the disk, counted below the database's encryption: committed under the
// lock, on disk before anything waits, with the lock released.
class TypedCopy : public Outbox {
 protected:
  struct Seen {
    zc::FairMutex* lock;
    const integration::TestServer* server;
    const Device* to;
    std::atomic<int> held{0}, free{0}, before_it_left{0};
  };
  // Counts the log flushes into `seen` while it lives.
  struct Counting {
    explicit Counting(Seen& seen) {
      zolt_testing::CountedFlushes::get().on_flush(
          [](void* arg) {
            auto* s = static_cast<Seen*>(arg);
            ++(s->lock->held_here() ? s->held : s->free);
            if (waiting(*s->server, *s->to) == 0) ++s->before_it_left;
          },
          &seen);
    }
    ~Counting() { zolt_testing::CountedFlushes::get().on_flush(nullptr, nullptr); }
  };
  using Send = std::function<std::expected<zc::Message, zc::Error>(const std::string& text)>;
  std::vector<std::pair<const char*, Send>> sends() {
    return {{"the page's send", [this](const std::string& text) {
               return zc::outbox::send_text(laptop.handle, id, text, std::nullopt);
             }}};
  }
  // The conversation's turn held by this thread, without the lock, as a sender at work holds it.
  std::unique_ptr<zc::ConversationTurn> hold_turn() {
    std::lock_guard lock(laptop.handle.state->lock);
    auto turn = std::make_unique<zc::ConversationTurn>(laptop.state(), id);
    EXPECT_TRUE(turn->wait());
    return turn;
  }
  std::vector<std::string> delivered() {
    Synced got = sync(desk);
    EXPECT_TRUE(got.errors.empty()) << got.errors.front();
    std::vector<std::string> theirs;
    for (const auto& m : desk.state().messages.list(id)) theirs.push_back(m.body);
    return theirs;
  }

  // The devices' databases open through it, their log flushes counted.
  zolt_testing::CountedFlushes::InPlace counted_;
};

// With its turn free, the copy and the advanced group reach the disk in one flush, right before the
// text leaves, and none under the lock; the answer waits for its own record.
TEST_F(TypedCopy, WithItsTurnFreeOneFlushBeforeTheTextLeavesAndNoneUnderTheLock) {
  std::vector<std::string> texts;
  for (const auto& [what, send] : sends()) {
    SCOPED_TRACE(what);
    Seen seen{&laptop.handle.state->lock, server, &desk};
    std::expected<zc::Message, zc::Error> sent;
    {
      Counting counting(seen);
      sent = send(what);
    }
    ASSERT_TRUE(sent) << sent.error().to_string();
    texts.push_back(what);
    EXPECT_EQ(seen.before_it_left.load(), 1);
    EXPECT_EQ(seen.held.load(), 0) << "flushed under the lock";
    EXPECT_EQ(seen.free.load(), 2) << "the post's flush and the answer's";
    EXPECT_TRUE(laptop.state().rich.outbox.empty());
    EXPECT_EQ(delivered(), texts);
  }
}

// Behind a sender at work in the conversation, the copy is on disk, flushed without the lock,
// before the text waits for its turn; then it goes out once the turn is free.
TEST_F(TypedCopy, BehindASenderAtWorkTheCopyIsOnDiskBeforeTheTurnIsWaitedFor) {
  std::vector<std::string> texts;
  for (const auto& [what, send] : sends()) {
    SCOPED_TRACE(what);
    Seen seen{&laptop.handle.state->lock, server, &desk};
    // Given up before the send is waited for, whatever fails.
    std::future<std::expected<zc::Message, zc::Error>> sending;
    auto at_work = hold_turn();
    {
      Counting counting(seen);
      sending = std::async(std::launch::async, [&send, text = std::string(what)] { return send(text); });
      ASSERT_TRUE(until([&] { return seen.held + seen.free > 0; })) << "nothing flushed";
      EXPECT_EQ(seen.held.load(), 0) << "flushed under the lock";
      EXPECT_EQ(seen.free.load(), 1);
      EXPECT_EQ(sending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
          << "went on in a turn held by another";
      {
        // The copy is kept, and the lock is free while the text waits.
        std::lock_guard lock(laptop.handle.state->lock);
        ASSERT_EQ(laptop.state().rich.outbox.size(), 1u);
        EXPECT_EQ(laptop.state().rich.outbox.front().text, what);
      }
      at_work.reset();
      auto sent = sending.get();
      ASSERT_TRUE(sent) << sent.error().to_string();
    }
    texts.push_back(what);
    EXPECT_EQ(seen.held.load(), 0) << "flushed under the lock";
    EXPECT_TRUE(laptop.state().rich.outbox.empty());
    EXPECT_EQ(delivered(), texts);
  }
}

// A flush that fails, before the post or before the wait for a turn, sends nothing and answers
// its error; the copy stays in the outbox and goes out once, later.
TEST_F(TypedCopy, AFailedFlushSendsNothingAndTheCopyStaysToBeSentAgain) {
  std::vector<std::string> texts;
  for (const bool behind : {false, true}) {
    for (const auto& [what, send] : sends()) {
      const std::string text = std::string(what) + (behind ? " behind a sender" : " with its turn free");
      SCOPED_TRACE(text);
      auto at_work = behind ? hold_turn() : nullptr;
      zolt_testing::CountedFlushes::get().fail_flushes(true);
      auto sent = std::async(std::launch::async, [&send, &text] { return send(text); }).get();
      zolt_testing::CountedFlushes::get().fail_flushes(false);
      at_work.reset();
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().kind(), zc::Error::Kind::Storage) << sent.error().to_string();
      EXPECT_EQ(waiting(*server, desk), 0u) << "sent without its flush";
      ASSERT_EQ(laptop.state().rich.outbox.size(), 1u);
      EXPECT_EQ(laptop.state().rich.outbox.front().text, text);
      EXPECT_TRUE(zc::outbox::send_waiting(laptop.handle, id));
      EXPECT_TRUE(laptop.state().rich.outbox.empty());
      texts.push_back(text);
      EXPECT_EQ(delivered(), texts);
    }
  }
}

// The outbox's own sends (the worker's retry, the person's Retry, a waiting item a new text sends
// first) commit what came of them under the lock and write it with the lock given up. Before the
// first item leaves, its post's flush, and the new text's copy, flushed before the item's post
// can wait.
TEST_F(TypedCopy, TheOutboxsOwnSendsFlushNothingUnderTheLock) {
  struct Case {
    const char* what;
    std::function<void()> send;
    int before_it_left;
  };
  const std::vector<Case> sends = {
      {"the worker",
       [&] {
         ASSERT_TRUE(zc::outbox::claim_worker(laptop.handle));
         zc::outbox::worker(laptop.handle);
       },
       1},
      {"a retry", [&] { EXPECT_TRUE(zc::outbox::send_waiting(laptop.handle, id)); }, 1},
      {"a new text behind it",
       [&] {
         auto sent = zc::outbox::send_text(laptop.handle, id, "typed behind it", std::nullopt);
         EXPECT_TRUE(sent) << sent.error().to_string();
       },
       2},
  };
  std::vector<std::string> texts;
  int n = 0;
  for (const auto& [what, send, before_it_left] : sends) {
    SCOPED_TRACE(what);
    queue_text("00000000000000e" + std::to_string(++n), what);
    ASSERT_TRUE(laptop.state().save());
    Seen seen{&laptop.handle.state->lock, server, &desk};
    {
      Counting counting(seen);
      send();
    }
    texts.push_back(what);
    if (std::string_view(what) == "a new text behind it") texts.push_back("typed behind it");
    EXPECT_EQ(seen.held.load(), 0) << "flushed under the lock";
    EXPECT_EQ(seen.before_it_left.load(), before_it_left);
    EXPECT_TRUE(laptop.state().rich.outbox.empty());
    EXPECT_EQ(delivered(), texts);
  }
}

}  // namespace messaging_test
