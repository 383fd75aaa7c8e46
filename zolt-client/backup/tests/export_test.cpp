// The plaintext of an upload: Plain over the bundle, the digest of the bundle alone, and the
// message allowance halved until the plaintext fits.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "zolt_client/backup/backup.hpp"
#include "zolt_client/state/bundle_export.hpp"
#include "zolt_client/state/state.hpp"

namespace zolt_client::backup {
namespace {

State with_messages(int conversations, int messages) {
  State st;
  st.device_id = "alice@zolt.test/laptop";
  for (int c = 0; c < conversations; ++c) {
    const std::string id = std::string(31, 'a') + std::to_string(c);
    st.conversations[id].id = id;
    for (int m = 0; m < messages; ++m) {
      Message msg;
      msg.id = std::to_string(1000000 + m);
      msg.from = "bob@zolt.test/phone";
      msg.body = std::string(100, 'x');
      msg.ts = 1765800000000 + static_cast<std::uint64_t>(m);
      st.messages.append(id, std::move(msg));
    }
  }
  return st;
}

nlohmann::json parsed(const crypto::SecretBytes& b) {
  return nlohmann::json::parse(std::string(b.begin(), b.end()));
}

TEST(ExportPlain, PlainOfTheAccountAndTheDigestOfTheBundleAlone) {
  const State st = with_messages(2, 3);
  auto a = export_plain(st);
  ASSERT_TRUE(a);
  const auto j = parsed(a->plain);
  EXPECT_EQ(j["v"], 1);
  EXPECT_EQ(j["account"], "alice@zolt.test");
  EXPECT_EQ(
      std::string(a->plain.begin(), a->plain.end()).find(R"({"v":1,"account":"alice@zolt.test","created":)"),
      0u);
  EXPECT_EQ(j["bundle"]["messages"].size(), 2u);
  EXPECT_EQ(a->digest, bundle_digest(link::export_bundle(st, kMessageAllowance).serialize()));
  EXPECT_EQ(a->digest.size(), 44u);
  auto b = export_plain(st);
  EXPECT_EQ(b->digest, a->digest);  // `created` does not count
}

TEST(ExportPlain, TheAllowanceHalvesUntilItFitsAndEndsWithAnError) {
  const State st = with_messages(3, 1000);
  const std::size_t full = export_plain(st)->plain.size();
  const std::size_t none = [&] {
    State empty = st;
    for (const auto& id : empty.messages.lists()) empty.messages.set(id, {});
    return export_plain(empty)->plain.size();
  }();
  // Room for a little over 300 messages of each conversation: the allowance goes 1000, 500, 250.
  const std::size_t per_message = (full - none) / 3000;
  auto cut = export_plain(st, none + per_message * 3 * 300);
  ASSERT_TRUE(cut) << cut.error().to_string();
  const auto j = parsed(cut->plain);
  for (const auto& [id, list] : j["bundle"]["messages"].items()) {
    EXPECT_EQ(list.size(), 250u) << id;
    EXPECT_EQ(list.back()["id"], "1000999");  // the newest are kept
  }
  // Not even without messages: an error, not a loop.
  auto refused = export_plain(st, none - 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "the backup is too large to upload, even without messages");
  // Without messages it fits exactly.
  auto bare = export_plain(st, none);
  ASSERT_TRUE(bare);
  const auto b = parsed(bare->plain);
  for (const auto& [id, list] : b["bundle"]["messages"].items()) EXPECT_TRUE(list.empty()) << id;
}

// The bundle as the upload writes it, straight from the state, is the bundle record's own text:
// contacts, a message kept with a member that did not read, the rich part and the later items,
// under every allowance from none to more than any list holds.
TEST(ExportPlain, TheBundleWrittenFromTheStateIsTheExportedRecordsText) {
  State st = with_messages(2, 5);
  st.contacts["bob@zolt.test"].account = "bob@zolt.test";
  st.contacts["bob@zolt.test"].verified = true;
  Message kept;
  kept.id = "odd";
  kept.from = "bob@zolt.test/phone";
  kept.body = "kept";
  kept.ts = 7;
  kept.delivered["alice@zolt.test"] = 9;
  std::string one = message_json(kept);
  one.insert(1, R"("att":5,)");
  auto odd = Message::map_from_str(R"({"cc":[)" + one + "]}");
  ASSERT_TRUE(odd) << odd.error().text();
  ASSERT_FALSE(odd->at("cc")[0].unread.empty());  // "att" did not read and goes back as it was
  st.messages.set("cc", odd->at("cc"));
  st.rich.receipts.settings.updated = 42;
  st.rich.profile.mine = Avatar{"aGk=", 3};
  st.rich.profile.others["bob@zolt.test"] = Avatar{"Ym9i", 4};
  const crypto::SecretBytes bare = link::bundle_json(st, 1);
  EXPECT_EQ(std::string(bare.begin(), bare.end()).find("\"later\""), std::string::npos);
  Reminder r;
  r.id = "r1";
  r.conversation = "cc";
  r.message = "odd";
  r.at = 99;
  st.teams.later.reminders[r.id] = r;
  for (const std::size_t allowance : {std::size_t{0}, std::size_t{1}, std::size_t{3}, kMessageAllowance}) {
    const crypto::SecretBytes want = link::export_bundle(st, allowance).serialize();
    const crypto::SecretBytes got = link::bundle_json(st, allowance);
    EXPECT_EQ(std::string(got.begin(), got.end()), std::string(want.begin(), want.end())) << allowance;
  }
  auto plain = export_plain(st);
  ASSERT_TRUE(plain);
  const std::string text(plain->plain.begin(), plain->plain.end());
  const crypto::SecretBytes bundle = link::export_bundle(st, kMessageAllowance).serialize();
  EXPECT_NE(text.find(std::string(bundle.begin(), bundle.end()) + "}"), std::string::npos);
  EXPECT_EQ(plain->digest, bundle_digest(bundle));
}

}  // namespace
}  // namespace zolt_client::backup
