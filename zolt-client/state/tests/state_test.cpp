/*
 * Checks how a client's State becomes a saved file and comes back. plaintext() lays out a length,
 * the JSON and the MLS store; save() puts that in the state file, and read_saved_state() followed
 * by restore_state() rebuilds a State from it. The fixture's restore hands back the same fake
 * engine the state already holds, so the comparisons concern the JSON members, and an export
 * failure can be switched on at will. A snapshot separates capturing the state from writing it,
 * which makes the order of writes matter. Small helpers for time, labels and recipients are tested
 * last.
 */
#include "zolt_client/state/state.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "../../tests/support/fake_mls.hpp"
#include "crypto/crypto.hpp"
#include "jsonrec/source.hpp"
#include "member_keys.hpp"
#include "zolt_client/state/database.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_proto/clock.hpp"
#include "zolt_testing/temp_dir.hpp"

namespace zolt_client {
namespace {

namespace fs = std::filesystem;

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = crypto::random_bytes(32);
    mls_ = std::make_shared<testing::FakeMls>();
    st_.device_id = "alice@home.test/laptop";
    st_.auth_secret = crypto::to_secret(crypto::random_bytes(32));
    st_.mls = mls_;
    st_.attestation = {"{\"v\":1}", "k1", "c2ln"};
    st_.config = net::config_for("http://127.0.0.1:1", {});
    st_.file = StateFile::create(dir_, key_);
  }

  // Copies the JSON out, so the result does not depend on the plaintext buffer staying alive.
  static std::string json_of(const crypto::SecretBytes& plain) {
    auto parts = split_state_plaintext(plain);
    EXPECT_TRUE(parts);
    return std::string(parts->json);
  }
  // Rebuilds a state from what is on disk, not from st_, so changes that were never saved do not
  // show. Errors from reading and from restoring both reach the caller.
  std::expected<State, Error> reopen() {
    auto opened = read_saved_state(*st_.file);
    if (!opened) return std::unexpected(opened.error());
    EXPECT_TRUE(opened->has_value());
    auto mls = mls_;
    return restore_state(
        **opened, *st_.file,
        [mls](crypto::ByteView) -> std::expected<std::shared_ptr<MlsAccess>, MlsError> { return mls; });
  }

  zolt_testing::TempDir temp_{"zolt-cstate"};
  fs::path dir_ = temp_.path();
  crypto::Bytes key_;
  std::shared_ptr<testing::FakeMls> mls_;
  State st_;
};

TEST_F(StateTest, EmptyStateWritesAllEighteenMembersInOrder) {
  auto plain = st_.plaintext();
  ASSERT_TRUE(plain);
  const std::string json = json_of(*plain);
  // Order counts as well as presence, so a member added to the saved JSON must also be added to
  // kSavedMembers at the same place.
  EXPECT_EQ(state_test::member_keys(json), state_test::kSavedMembers);
  EXPECT_TRUE(json.starts_with("{\"v\":1,\"device_id\":\"alice@home.test/laptop\",\"auth_secret\":\""));
  EXPECT_NE(json.find(",\"home_keys\":{},\"contacts\":{},\"conversations\":{},\"messages\":{},"),
            std::string::npos);
  EXPECT_NE(
      json.find("\"kt\":{\"head\":null,\"monitor_next\":0,\"known\":[],\"checked\":[],\"last_round\":0,"
                "\"monitor_started\":false},\"sealed\":{\"current\":{},\"previous\":{},\"registered\":\"\"}"),
      std::string::npos)
      << json;
  // The expected text is built from default records, so this pins the position of these five
  // members and not their inner fields.
  EXPECT_TRUE(json.ends_with(
      ",\"link\":" + jsonrec::to_string(LinkState{}) + ",\"backup\":" + jsonrec::to_string(BackupState{}) +
      ",\"rich\":" + jsonrec::to_string(RichState{}) + ",\"ws\":" + jsonrec::to_string(WsState{}) +
      ",\"teams\":" + jsonrec::to_string(TeamState{}) + "}"))
      << json;
  // The store blob follows the closing brace directly.
  const std::size_t len = json.size();
  // The length is big-endian: 300 would be stored as 0, 0, 1, 44.
  EXPECT_EQ((*plain)[0] << 24 | (*plain)[1] << 16 | (*plain)[2] << 8 | (*plain)[3], static_cast<int>(len));
  EXPECT_EQ(std::string(plain->begin() + 4 + static_cast<long>(len), plain->end()), "ZOLTMLS1");
}

TEST_F(StateTest, HomesAreWrittenInByteOrderAndEverythingRoundTrips) {
  // Given out of order on purpose; by first byte, A (0x41) comes before b (0x62) and z (0x7a).
  st_.config.homes = {
      {"zeta.test", "http://127.0.0.1:9"}, {"Alpha.test", "http://127.0.0.1:8"}, {"beta.test", "x"}};
  st_.home_keys["home.test"] = {"home.test", {{"k1", "a2V5"}}};
  st_.contacts["bob@home.test"] = {
      "bob@home.test", {{"bob@home.test/phone", {"bWxz", 5, std::nullopt}}}, false};
  st_.kt.known = {"b", "a"};
  st_.sealed.current["c1"] = {3, "h"};
  st_.conversations["c1"].id = "c1";
  st_.conversations["c1"].title = "é\n";
  st_.conversations["c1"].active = true;
  Message m;
  m.id = "m1";
  m.body = "hi \"there\"";
  st_.messages.set("c1", {m, m});
  st_.rich.gaps["c1"] = 2;

  auto plain = st_.plaintext();
  ASSERT_TRUE(plain);
  const std::string json = json_of(*plain);
  EXPECT_NE(
      json.find(
          R"("endpoints_homes":{"Alpha.test":"http://127.0.0.1:8","beta.test":"x","zeta.test":"http://127.0.0.1:9"})"),
      std::string::npos);
  // A sealed entry is written as an array of its two values, not as an object with names.
  EXPECT_NE(json.find(R"("current":{"c1":[3,"h"]})"), std::string::npos);
  EXPECT_NE(json.find(R"("gaps":{"c1":2})"), std::string::npos);

  ASSERT_TRUE(st_.save());
  auto back = reopen();
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->device_id, st_.device_id);
  EXPECT_EQ(back->auth_secret, st_.auth_secret);
  EXPECT_EQ(back->home_keys, st_.home_keys);
  EXPECT_EQ(back->contacts, st_.contacts);
  EXPECT_EQ(back->kt, st_.kt);
  EXPECT_EQ(back->sealed, st_.sealed);
  EXPECT_EQ(back->config.homes, st_.config.homes);
  EXPECT_EQ(back->config.api, st_.config.api);
  EXPECT_EQ(back->active_conversations(), std::vector<std::string>{"c1"});
  EXPECT_EQ(back->conversations, st_.conversations);
  EXPECT_EQ(back->messages, st_.messages);
  EXPECT_EQ(back->rich, st_.rich);
  // Writing the restored state again must give the same JSON, which also catches a member that the
  // comparisons above leave out.
  auto again = back->plaintext();
  ASSERT_TRUE(again);
  EXPECT_EQ(json_of(*again), json);
}

// A text that is not well-formed UTF-8 somewhere in the state (a title, a message body, a map key)
// does not make the file unreadable at the next start: it reads back with U+FFFD in its place.
TEST_F(StateTest, TextThatIsNotUtf8ReadsBackAfterASave) {
  st_.conversations["c1"].id = "c1";
  // C3 opens a two-byte sequence that never ends, so it becomes one U+FFFD.
  st_.conversations["c1"].title = "caf\xC3";
  Message m;
  m.id = "m1";
  // FF and FE cannot occur in UTF-8, and each is replaced on its own, giving two U+FFFD.
  m.body = "bad \xFF\xFE bytes";
  st_.messages.set("c1", {m});
  st_.rich.gaps["g\x80"] = 1;
  ASSERT_TRUE(st_.save());
  auto back = reopen();
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->conversations.at("c1").title, "caf\xEF\xBF\xBD");
  EXPECT_EQ(back->messages.list("c1").at(0).body, "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes");
  EXPECT_TRUE(back->rich.gaps.contains("g\xEF\xBF\xBD"));
}

TEST_F(StateTest, ExportFailureWritesNothing) {
  ASSERT_TRUE(st_.save());
  auto before = read_saved_state(*st_.file);
  mls_->export_fails = true;
  // The id is changed so that a write, had one happened, would show after reopening.
  st_.device_id = "alice@home.test/other";
  auto r = st_.save();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "crypto: mls: store export failed");
  mls_->export_fails = false;
  auto back = reopen();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->device_id, "alice@home.test/laptop");
}

TEST_F(StateTest, RestoreTexts) {
  auto restore_of = [&](std::string_view json) {
    // Only the lowest length byte is filled in, so the JSON passed here must stay under 256 bytes.
    crypto::Bytes plain = {0, 0, 0, static_cast<std::uint8_t>(json.size())};
    plain.insert(plain.end(), json.begin(), json.end());
    auto r = restore_state(plain, *st_.file,
                           [](crypto::ByteView) -> std::expected<std::shared_ptr<MlsAccess>, MlsError> {
                             // The engine refuses every blob, so its error appears only when the
                             // JSON before it was accepted.
                             return std::unexpected(std::string("corrupt MLS state"));
                           });
    return r ? std::string("restored") : r.error().to_string();
  };
  EXPECT_TRUE(restore_of("").starts_with("storage: state: ")) << restore_of("");
  // The text is 7 characters long, and the missing field is noticed at its closing brace, hence
  // column 7.
  EXPECT_EQ(restore_of(R"({"v":1})"), "storage: state: missing field `device_id` at line 1 column 7");
  EXPECT_EQ(
      restore_of(
          R"({"v":2,"device_id":"a","auth_secret":"","mls_key":"","attestation":{"body":"","kid":"","sig":""},"home_keys":{},"contacts":{},"conversations":{},"messages":{}})"),
      "storage: state version 2 not supported");
  std::string ok =
      R"({"v":1,"device_id":"a","auth_secret":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","mls_key":"","attestation":{"body":"","kid":"","sig":""},"home_keys":{},"contacts":{},"conversations":{},"messages":{}})";
  EXPECT_EQ(restore_of(ok), "crypto: corrupt MLS state");
}

TEST_F(StateTest, FailedSealKeepsThePreviousFileAndTheNextSaveCarriesTheChange) {
  ASSERT_TRUE(st_.save());
  st_.file->fail_saves(true);
  // A failed save does not roll memory back: 42 stays in st_ while the file still holds 0, and the
  // next successful save writes it.
  st_.kt.last_round = 42;
  ASSERT_FALSE(st_.save());
  auto old = reopen();
  ASSERT_TRUE(old);
  EXPECT_EQ(old->kt.last_round, 0u);
  st_.file->fail_saves(false);
  ASSERT_TRUE(st_.save());
  auto now = reopen();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->kt.last_round, 42u);
}

TEST_F(StateTest, ASnapshotHoldsTheStateAsTakenAndNeverOverwritesALaterSave) {
  st_.kt.last_round = 1;
  auto first = st_.snapshot();
  ASSERT_TRUE(first);
  st_.kt.last_round = 2;
  // write() is called on an rvalue, so a snapshot is used up by writing it. The file gets 1, the
  // value when it was taken, not the current 2.
  ASSERT_TRUE(std::move(*first).write());
  auto back = reopen();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->kt.last_round, 1u);

  auto second = st_.snapshot();
  ASSERT_TRUE(second);
  st_.kt.last_round = 3;
  ASSERT_TRUE(st_.save());
  // The snapshot holds 2, but the save made after it already wrote 3. Its write reports success
  // and leaves the newer file alone.
  ASSERT_TRUE(std::move(*second).write());
  back = reopen();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->kt.last_round, 3u);

  // With no file to write to, taking the snapshot already fails, before any write.
  st_.file.reset();
  auto none = st_.snapshot();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "storage: no state file");
}

TEST(Helpers, ClockRandomAndLabels) {
  {
    // The clock takes effect for now_ms() while it is in scope. A time before the epoch gives 0;
    // converted to unsigned, -5 would be a huge number.
    zolt_proto::FixedClock clock(-5);
    EXPECT_EQ(now_ms(), 0u);
    clock.set_ms(1999);
    EXPECT_EQ(now_ms(), 1999u);
  }
  const std::string hex = random_hex(8);
  // Each of the 8 random bytes becomes two hex digits.
  EXPECT_EQ(hex.size(), 16u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  State st;
  st.device_id = "alice@home.test/laptop";
  EXPECT_EQ(st.my_user_id(), "alice@home.test");
  // The user's own devices are told apart by device name, or by the whole identity when it has no
  // device part. Other people appear by account only.
  EXPECT_EQ(sender_label(st, "alice@home.test/phone", "alice@home.test"), "You (on phone)");
  EXPECT_EQ(sender_label(st, "alice@home.test", "alice@home.test"), "You (on alice@home.test)");
  EXPECT_EQ(sender_label(st, "bob@home.test/phone", "bob@home.test"), "bob@home.test");
  EXPECT_EQ(user_id_or_empty("not an identity"), "");
  testing::FakeConversation group(
      {{1}, 0, {"alice@home.test/laptop", "alice@home.test/phone", "bob@home.test/x"}});
  // Only the sending device is left out; the user's other devices remain recipients.
  EXPECT_EQ(recipients(st, group), (std::vector<std::string>{"alice@home.test/phone", "bob@home.test/x"}));
}

}  // namespace
}  // namespace zolt_client
