// The proof of the state's age: read once, brought up to the last save on disk only before
// something leaves the device, and a state that opens below it marked and counted on from it.
#include "zolt_client/state/age.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "signed_in.hpp"
#include "zolt_client/net/request.hpp"
#include "zolt_client/state/client.hpp"
#include "zolt_proto/encoding.hpp"

namespace zolt_client::state_test {
namespace {

// A proof kept in memory, as the keystore keeps it.
class HeldProof final : public AgeProof {
 public:
  bool remote() const override { return false; }
  std::expected<std::optional<std::uint64_t>, Error> read() override {
    ++reads;
    if (fail) return std::unexpected(Error::storage("locked"));
    return kept;
  }
  std::expected<void, Error> write(std::uint64_t n, std::chrono::milliseconds) override {
    if (hold) {
      std::unique_lock l(m);
      writing = true;
      cv.notify_all();
      cv.wait(l, [&] { return !hold; });
    }
    if (fail) return std::unexpected(Error::storage("locked"));
    written.push_back(n);
    kept = n;
    return {};
  }
  std::optional<std::uint64_t> kept;
  std::vector<std::uint64_t> written;
  int reads = 0;
  bool fail = false;
  // A write that waits until let go, as one to a server that does not answer.
  std::mutex m;
  std::condition_variable cv;
  bool hold = false;
  bool writing = false;
};

class Age : public SignedIn {
 protected:
  Age() : SignedIn("zolt-age") {}

  // Signed in with one conversation, saved.
  void SetUp() override {
    sign_in();
    auto group = st_.mls->create_conversation(std::nullopt);
    ASSERT_TRUE(group) << group.error().text;
    id_ = zolt_proto::hex_encode((*group)->group_id());
    st_.conversations[id_].id = id_;
    st_.conversations[id_].active = true;
    ASSERT_TRUE(st_.save());
  }

  // A start over the folder: the state restored, its session made, its age kept by `proof`.
  std::expected<ClientHandle, Error> start(std::shared_ptr<AgeProof> proof) {
    auto restored = restore_saved_state(StateFile::create(dir_, vault_), engine());
    if (!restored) return std::unexpected(restored.error());
    if (!*restored) return std::unexpected(Error::not_found());
    auto handle = ClientHandle::create(std::move(**restored), "http://127.0.0.1:1");
    if (!handle) return handle;
    if (auto kept = keep_age(*handle, std::move(proof)); !kept) return std::unexpected(kept.error());
    return handle;
  }

  bool marked(const ClientHandle& h) {
    std::lock_guard lock(h.state->lock);
    return kOldSendingRecord.stored(h.state->state.mls.get(), id_);
  }

  std::string id_;
};

TEST_F(Age, TheProofIsWrittenBeforeSomethingLeavesNotAtEverySave) {
  auto proof = std::make_shared<HeldProof>();
  auto h = start(proof);
  ASSERT_TRUE(h) << h.error();
  EXPECT_FALSE(found_older(*h->state->state.file));
  for (int i = 0; i < 5; ++i) {
    std::lock_guard lock(h->state->lock);
    h->state->state.conversations[id_].title = "t" + std::to_string(i);
    ASSERT_TRUE(h->state->state.save());
  }
  EXPECT_TRUE(proof->written.empty());
  // What a send or an acknowledgement asks first: the last save on disk, once.
  ASSERT_TRUE(h->client->before_leaving());
  ASSERT_TRUE(h->client->before_leaving());
  ASSERT_EQ(proof->written.size(), 1u);
  EXPECT_EQ(proof->reads, 1);
  const std::uint64_t first = proof->written[0];
  {
    std::lock_guard lock(h->state->lock);
    h->state->state.conversations[id_].title = "later";
    ASSERT_TRUE(h->state->state.save());
  }
  ASSERT_TRUE(h->client->before_leaving());
  ASSERT_EQ(proof->written.size(), 2u);
  EXPECT_EQ(proof->written[1], first + 1);
  // A proof that cannot be kept stops what would leave.
  {
    std::lock_guard lock(h->state->lock);
    h->state->state.conversations[id_].title = "once more";
    ASSERT_TRUE(h->state->state.save());
  }
  proof->fail = true;
  EXPECT_FALSE(h->client->before_leaving());
}

// A send's limit holds while another send's proof is still being written: the send waiting behind
// it gives up within its own limit, its outcome a network failure, and the held write finishes.
TEST_F(Age, ASendBehindAHeldProofWaitsNoLongerThanItsLimit) {
  auto proof = std::make_shared<HeldProof>();
  auto h = start(proof);
  ASSERT_TRUE(h) << h.error();
  {
    std::lock_guard lock(h->state->lock);
    h->state->state.conversations[id_].title = "held";
    ASSERT_TRUE(h->state->state.save());
  }
  proof->hold = true;
  std::thread first([&] { EXPECT_TRUE(h->client->before_leaving()); });
  {
    std::unique_lock l(proof->m);
    proof->cv.wait(l, [&] { return proof->writing; });
  }
  auto second = h->client->before_leaving(std::chrono::milliseconds(50));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), Error::Kind::Network) << second.error();
  {
    std::lock_guard l(proof->m);
    proof->hold = false;
  }
  proof->cv.notify_all();
  first.join();
  EXPECT_EQ(proof->written.size(), 1u);
  // Once it is written, a send within a limit goes on.
  EXPECT_TRUE(h->client->before_leaving(std::chrono::milliseconds(50)));
}

TEST_F(Age, AStateBelowItsProofIsMarkedAndCountsOnFromIt) {
  auto proof = std::make_shared<HeldProof>();
  proof->kept = 40;  // what a later copy of this state went on to
  {
    auto h = start(proof);
    ASSERT_TRUE(h) << h.error();
    EXPECT_TRUE(found_older(*h->state->state.file));
    EXPECT_TRUE(h->state->older_copy);
    EXPECT_TRUE(marked(*h));
    EXPECT_TRUE(take_older_notice(*h->state->state.file));
    EXPECT_FALSE(take_older_notice(*h->state->state.file));
    // Nothing goes out in the group under its old sending state, whoever asks the engine.
    std::lock_guard lock(h->state->lock);
    auto group = h->state->state.mls->conversation(*zolt_proto::hex_decode(id_));
    ASSERT_TRUE(group);
    EXPECT_FALSE((*group)->encrypt(crypto::view("hello")));
    ASSERT_TRUE(h->client->before_leaving());
    // Saved with the marks under a number above the proof's.
    ASSERT_EQ(proof->written.size(), 1u);
    EXPECT_GT(proof->written[0], 40u);
  }
  // The next start is as new as its proof, and still has the marks.
  auto again = start(proof);
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(found_older(*again->state->state.file));
  EXPECT_FALSE(again->state->older_copy);
  EXPECT_TRUE(marked(*again));
  // Once the group's mark goes (a commit of this device left the old sending state), it sends.
  std::lock_guard lock(again->state->lock);
  kOldSendingRecord.erase(again->state->state.mls.get(), id_);
  auto group = again->state->state.mls->conversation(*zolt_proto::hex_decode(id_));
  ASSERT_TRUE(group);
  EXPECT_TRUE((*group)->encrypt(crypto::view("hello")));
}

TEST_F(Age, AProofOfAnotherStartIsReadOnceAndAFailedReadIsTold) {
  auto proof = std::make_shared<HeldProof>();
  proof->kept = 1;  // as new as the state or older: nothing is marked
  auto h = start(proof);
  ASSERT_TRUE(h) << h.error();
  EXPECT_FALSE(found_older(*h->state->state.file));
  EXPECT_FALSE(marked(*h));
  EXPECT_EQ(proof->reads, 1);
  auto failing = std::make_shared<HeldProof>();
  failing->fail = true;
  auto refused = start(failing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error::storage("locked"));
}

TEST(OldSendingMark, Forms) {
  for (const OldSending& s : {OldSending{}, OldSending{true}}) {
    const std::string text = OldSendingCodec::encode(s);
    auto back = OldSendingCodec::decode(crypto::view(text));
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, s);
  }
  for (const char* bad : {"", "1", "rejoin ", "Old"})
    EXPECT_FALSE(OldSendingCodec::decode(crypto::view(bad))) << bad;
}

}  // namespace
}  // namespace zolt_client::state_test
