// A file sent from one account to another through the outbox: sealed, queued, uploaded, kept
// under its blob id and announced, sent once by the person's send; a full outbox refuses it
// without leaving a sealed file.

#include "zolt_client/rich_send/send_file.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "support.hpp"
#include "zolt_client/attachments/io.hpp"
#include "zolt_client/attachments/store.hpp"
#include "zolt_client/messaging/outbox.hpp"
#include "zolt_core/conversation.hpp"
#include "zolt_proto/clock.hpp"
#include "zolt_proto/encoding.hpp"

namespace {

namespace att = zolt_client::attachments;
using integration::Device;

// Tests run on the base's `alice` and `bob`: alice sends, and what remains in her outbox and
// attachment directory is then compared with what bob receives.
class SendFile : public integration::PairInGroup {
 protected:
  void SetUp() override {
    PairInGroup::SetUp();
    // A fatal assertion in the base's `SetUp` returns only from that function, so without this
    // check the next line would use a conversation that may not have been set up.
    if (HasFatalFailure()) return;
    alice.state().conversations[conversation].last_refresh = zolt_proto::unix_now();
  }

  // The declared size and the bytes in the source come from the same number and so agree. Each
  // call builds a new source, so a test can hand the result over whole.
  att::Outgoing outgoing(std::size_t size) const {
    att::Outgoing out;
    out.conversation = conversation;
    out.file.name = "notes.txt";
    out.file.mime = "text/plain";
    out.file.size = size;
    out.source = std::make_unique<att::MemorySource>(crypto::to_secret(crypto::Bytes(size, 'q')));
    return out;
  }

  // Iterating a directory that does not exist throws, so a missing one counts as holding no files.
  // The order of the names is unspecified: comparing the whole list is sound only while at most
  // one file is expected.
  std::vector<std::string> store_names() const {
    std::vector<std::string> names;
    const auto dir = att::attachments_dir(alice.state());
    if (std::filesystem::exists(dir))
      for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    return names;
  }
};

TEST_F(SendFile, AFileTravelsThroughTheOutboxAndStaysUnderItsBlobId) {
  std::uint64_t last_done = 0, last_total = 0;
  auto sent =
      zolt_client::rich_send::send_file(alice.handle, outgoing(300000), zolt_client::outbox::send_claimed,
                                        [&](std::uint64_t done, std::uint64_t total) {
                                          last_done = done;
                                          last_total = total;
                                        });
  ASSERT_TRUE(sent) << sent.error().to_string();
  ASSERT_TRUE(sent->att);
  EXPECT_EQ(sent->att->id.size(), 64u);
  EXPECT_TRUE(sent->att->owner);
  EXPECT_EQ(sent->att->name, "notes.txt");
  EXPECT_EQ(last_done, last_total);
  // Both counters start at 0, so their equality alone would hold even if progress were not
  // reported; comparing the total with `ct` makes the callback's values count.
  EXPECT_EQ(last_total, sent->att->ct);
  EXPECT_TRUE(alice.state().rich.outbox.empty());
  // One name in the list shows both that the file was kept under its blob id and that no second
  // copy stayed under another name.
  EXPECT_EQ(store_names(), std::vector<std::string>{sent->att->id});

  auto text = integration::receive_text(bob, group);
  ASSERT_TRUE(text) << text.error();
  const auto p = nlohmann::json::parse(*text);
  EXPECT_EQ(p["att"]["id"], sent->att->id);
  EXPECT_EQ(p["att"]["digest"], sent->att->digest);
  EXPECT_EQ(p["att"]["size"], 300000);
}

// The outbox's worker sends every due item it finds unclaimed: between the item's queueing and
// the person's own send it must find this one claimed, and the file goes out once, by that send.
TEST_F(SendFile, TheWorkerCannotTakeTheNewItemBeforeThePersonsSend) {
  std::string seen;
  std::optional<std::expected<zolt_client::Message, zolt_client::Error>> worker;
  // Stands where the person's send would be called and plays the worker first. `send_item` runs
  // while `claim` is still held here; only afterwards is the claim moved into `send_claimed`,
  // which does the real sending.
  const auto send = [&](const zolt_client::state::ClientHandle& handle, zolt_client::OutboxClaim claim,
                        std::string_view id, const att::Progress& progress) {
    seen = id;
    worker = zolt_client::outbox::send_item(handle, id, {});
    return zolt_client::outbox::send_claimed(handle, std::move(claim), id, progress);
  };
  auto sent = zolt_client::rich_send::send_file(alice.handle, outgoing(1000), send, {});
  ASSERT_TRUE(sent) << sent.error().to_string();
  // The outer optional shows that the callback ran; the expected inside it holds the worker's
  // result, which must be a refusal.
  ASSERT_TRUE(worker);
  ASSERT_FALSE(*worker) << "the worker sent the item first";
  EXPECT_EQ(worker->error().to_string(), "this message is being sent");
  EXPECT_EQ(sent->id, seen);
  EXPECT_TRUE(alice.state().rich.outbox.empty());
  auto text = integration::receive_text(bob, group);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(nlohmann::json::parse(*text)["att"]["id"], sent->att->id);
}

TEST_F(SendFile, AFullOutboxLeavesNoSealedFile) {
  // Default items are enough, since the refusal depends on how many there are: with `max_items`
  // present, the next one does not fit.
  alice.state().rich.outbox.resize(zolt_client::OutboxItem::max_items);
  auto sent =
      zolt_client::rich_send::send_file(alice.handle, outgoing(1000), zolt_client::outbox::send_claimed, {});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().to_string(), "too many unsent messages");
  EXPECT_TRUE(store_names().empty());
}

}  // namespace
