// The outbox store: queueing, the back-off of failed attempts, removal with the sealed file, the
// retryable errors and blob lifetimes.

#include "zolt_client/state_ops/outbox.hpp"

#include <fstream>

#include "fixture.hpp"
#include "zolt_client/attachments/store.hpp"
#include "zolt_client/state/database.hpp"
#include "zolt_client/state/state_file.hpp"

namespace ops_test {
namespace {

// Drives the outbox from queueing to removal, then checks the retry and blob lifetime rules by
// table. The fixture fills the in-memory list, writes sealed files into the attachment store and
// decodes the saved state, so a test can compare memory with disk. A text enters after a failed
// send and already counts one try, while an upload enters untried. Later failures find the item by
// id and push its next_try out. Created is in milliseconds like kNow, next_try in seconds like
// kSecs.
constexpr std::uint64_t kSecs = kNow / 1000;

class Outbox : public OpsTest {
 protected:
  // n is the size to reach, not the number to add, because counting starts at the current size. On
  // an empty outbox fill(3) gives f0, f1 and f2.
  void fill(std::size_t n) {
    for (std::size_t i = state.rich.outbox.size(); i < n; ++i) {
      OutboxItem item;
      item.id = "f" + std::to_string(i);
      state.rich.outbox.push_back(item);
    }
  }
  // Puts a real file in the store under the name the upload carries, so a test can see whether the
  // outbox deletes it.
  PendingUpload sealed(const std::string& tmp) {
    const auto store = attachments::attachments_dir(state);
    fs::create_directories(store);
    std::ofstream(store / tmp) << "sealed";
    PendingUpload u;
    u.tmp = tmp;
    return u;
  }
  bool on_disk(const std::string& tmp) { return fs::exists(attachments::attachments_dir(state) / tmp); }
  // The outbox as the state file holds it.
  std::vector<OutboxItem> saved_outbox() {
    auto plain = read_saved_state(*state.file);
    EXPECT_TRUE(plain && *plain);
    const auto& bytes = **plain;
    // The saved bytes open with a four-byte big-endian length, and JSON of that length follows: 00
    // 00 01 2C means 300 bytes from offset 4. The high bytes are widened first, since shifting an
    // int by 24 could reach its sign bit.
    const std::size_t len = (std::size_t{bytes[0]} << 24) | (std::size_t{bytes[1]} << 16) |
                            (std::size_t{bytes[2]} << 8) | bytes[3];
    auto saved = Saved::from_json(crypto::ByteView(bytes.data() + 4, len));
    EXPECT_TRUE(saved);
    return saved ? saved->rich.value.outbox : std::vector<OutboxItem>{};
  }
};

TEST_F(Outbox, QueuedTextWaitsAndIsSaved) {
  const Error failure = Error::network("timed out");
  Error e = outbox_add_text(state, "m1", "c1", "hello", std::string("r0"), failure);
  EXPECT_EQ(e.to_string(), "queued: network: timed out");
  ASSERT_EQ(state.rich.outbox.size(), 1u);
  const auto& item = state.rich.outbox[0];
  EXPECT_EQ(item.tries, 1u);
  EXPECT_EQ(item.next_try, kSecs + 15);
  EXPECT_EQ(item.created, kNow);
  EXPECT_EQ(item.error, "network: timed out");
  EXPECT_EQ(item.text, "hello");
  EXPECT_EQ(item.reply_to, "r0");
  EXPECT_EQ(saved_outbox(), state.rich.outbox);

  set_now(kNow + 40000);
  outbox_fail(state, "m1", Error::server(503, "busy"));
  EXPECT_EQ(state.rich.outbox[0].tries, 2u);
  // The wait runs from the clock at the failure, 40 seconds on, and not from the earlier next_try.
  EXPECT_EQ(state.rich.outbox[0].next_try, kSecs + 40 + 60);
  EXPECT_EQ(state.rich.outbox[0].error, "server error 503: busy");
  outbox_fail(state, "absent", failure);  // nothing happens
}

TEST_F(Outbox, RichTextKeepsItsExtras) {
  OutRich rich{std::string("root"), {"*"}, std::nullopt};
  Error e = outbox_add_rich(state, "m2", "c1", "hey", std::nullopt, rich, Error::conflict());
  EXPECT_EQ(e.to_string(), "queued: conflict: another change reached the server first; try again");
  EXPECT_EQ(state.rich.outbox.back().rich, rich);
  EXPECT_EQ(saved_outbox().back().rich, rich);
}

TEST_F(Outbox, CapOfTwoHundred) {
  fill(199);
  // With 199 items one place is left: "t" takes index 199 and answers Queued. "t2" then gets a
  // different error, which tells the caller that nothing was kept.
  EXPECT_EQ(outbox_add_text(state, "t", "c1", "x", std::nullopt, Error::conflict()).kind(),
            Error::Kind::Queued);
  EXPECT_EQ(state.rich.outbox.size(), 200u);
  EXPECT_EQ(outbox_add_text(state, "t2", "c1", "x", std::nullopt, Error::conflict()).to_string(),
            "too many unsent messages");
  // A full outbox keeps the rich part off an older item of the same id.
  EXPECT_EQ(outbox_add_rich(state, "t", "c1", "x", std::nullopt, OutRich{}, Error::conflict()).to_string(),
            "too many unsent messages");
  EXPECT_FALSE(state.rich.outbox[199].rich);
  const std::string tmp = ".up-0123456789abcdef";
  auto r = outbox_add_upload(state, "u", "c1", std::nullopt, sealed(tmp));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "too many unsent messages");
  EXPECT_FALSE(on_disk(tmp));  // no orphan in the store
  EXPECT_EQ(state.rich.outbox.size(), 200u);
}

TEST_F(Outbox, UploadsBackOffAndLeaveWithTheirFile) {
  const std::string tmp = ".up-00000000000000aa";
  ASSERT_TRUE(outbox_add_upload(state, "u1", "c1", std::string("r1"), sealed(tmp)));
  const auto& item = state.rich.outbox.back();
  EXPECT_EQ(item.tries, 0u);
  EXPECT_EQ(item.next_try, 0u);
  EXPECT_EQ(item.error, "");
  EXPECT_FALSE(item.text);
  // The wait doubles from 30 seconds and stops at 600, as the sixth would be 30 * 32 = 960. The
  // clock stands still here, so each next_try counts from kSecs.
  const std::uint64_t waits[] = {30, 60, 120, 240, 480, 600, 600, 600};
  for (auto wait : waits) {
    outbox_fail(state, "u1", Error::network("down"));
    EXPECT_EQ(state.rich.outbox.back().next_try, kSecs + wait);
  }
  // The largest 32-bit count must stay put; wrapping to 0 would start the back-off again from its
  // short waits.
  state.rich.outbox.back().tries = 4294967295u;
  outbox_fail(state, "u1", Error::network("down"));
  EXPECT_EQ(state.rich.outbox.back().tries, 4294967295u);
  EXPECT_EQ(state.rich.outbox.back().next_try, kSecs + 600);

  EXPECT_FALSE(outbox_remove(state, "absent"));
  EXPECT_TRUE(on_disk(tmp));
  auto removed = outbox_remove(state, "u1");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->reply_to, "r1");
  EXPECT_FALSE(on_disk(tmp));
  EXPECT_TRUE(state.rich.outbox.empty());
}

TEST_F(Outbox, RemovalKeepsOrderAndDeletesOnlyStoreFiles) {
  fill(3);
  PendingUpload stray;
  // Joined to the store's path, this name would lead out of the store, so removal must drop the
  // item without deleting what it points to.
  stray.tmp = "../state.db";
  ASSERT_TRUE(outbox_add_upload(state, "u", "c1", std::nullopt, stray));
  EXPECT_TRUE(outbox_remove(state, "f1"));
  ASSERT_TRUE(outbox_remove(state, "u"));
  EXPECT_TRUE(fs::exists(
      zolt_client::database_path(state.file->dir())));  // a stored name outside the store form names no file
  ASSERT_EQ(state.rich.outbox.size(), 2u);
  EXPECT_EQ(state.rich.outbox[0].id, "f0");
  EXPECT_EQ(state.rich.outbox[1].id, "f2");
}

TEST_F(Outbox, FailedSaveIsReturned) {
  state.file.reset();
  Error e = outbox_add_text(state, "m", "c1", "x", std::nullopt, Error::conflict());
  EXPECT_EQ(e.kind(), Error::Kind::Storage);
  EXPECT_EQ(state.rich.outbox.size(), 1u);  // kept for the next save
}

TEST(RetryableErrors, Table) {
  // 507 is the exception among the 5xx codes tried, and 599 and 600 pin the upper end of the
  // range.
  const std::pair<Error, bool> cases[] = {
      {Error::network("x"), true},     {Error::conflict(), true},           {Error::server(429, ""), true},
      {Error::server(500, ""), true},  {Error::server(503, ""), true},      {Error::server(599, ""), true},
      {Error::server(507, ""), false}, {Error::server(404, ""), false},     {Error::server(600, ""), false},
      {Error::not_found(), false},     {Error::not_authorized("x"), false}, {Error::protocol("x"), false},
      {Error::security("x"), false},   {Error::key_changed("x"), false},    {Error::crypto("x"), false},
      {Error::storage("x"), false},    {Error::invalid("x"), false},        {Error::queued("x"), false},
  };
  for (const auto& [e, want] : cases) EXPECT_EQ(e.is_retryable(), want) << e.to_string();
}

TEST(BlobLifetime, Table) {
  // Each answer is the shortest of 1 hour, 1 day, 7 days and 30 days that covers the timer plus
  // one hour, with 30 days as the ceiling. 82800 + 3600 is exactly 86400, so one second more moves
  // up to 604800. For the largest timer that sum would wrap to 3599 and pick one hour, which the
  // last row rules out.
  const std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>> cases[] = {
      {std::nullopt, std::nullopt},
      {0, 3600},
      {1, 86400},
      {82800, 86400},
      {82801, 604800},
      {601200, 604800},
      {601201, 2592000},
      {std::numeric_limits<std::uint64_t>::max(), 2592000},
  };
  for (const auto& [timer, want] : cases) EXPECT_EQ(zolt_client::state_ops::blob_ttl(timer), want);
}

}  // namespace
}  // namespace ops_test
