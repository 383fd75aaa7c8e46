#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "../../tests/support/fake_mls.hpp"
#include "crypto/crypto.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_testing/temp_dir.hpp"

namespace zolt_client {
namespace {

namespace fs = std::filesystem;

class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = StateFile::create(dir_, crypto::random_bytes(32));
    mls_ = std::make_shared<testing::FakeMls>();
  }
  // The sinks set by the tests hold a reference to a local vector, so they must be gone before
  // anything logs after the test body has ended.
  void TearDown() override { log::set_sink(nullptr); }

  // Lays the plaintext out as a four-byte length, highest byte first, followed by the JSON. A JSON
  // of 300 bytes starts with 0, 0, 1, 44. Nothing follows the JSON, so no engine data is supplied.
  static crypto::Bytes plaintext_of(std::string_view json) {
    const auto n = static_cast<std::uint32_t>(json.size());
    crypto::Bytes plain = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    plain.insert(plain.end(), json.begin(), json.end());
    return plain;
  }
  // The factory ignores the bytes it is given and returns the fixture's fake engine, so the
  // outcome depends on the JSON alone.
  std::expected<State, Error> restore(std::string_view json) {
    auto mls = mls_;
    return restore_state(
        plaintext_of(json), *file_,
        [mls](crypto::ByteView) -> std::expected<std::shared_ptr<MlsAccess>, MlsError> { return mls; });
  }
  // Gives the JSON part of what a save would write, without the length in front or the engine data
  // behind it. If the plaintext can't be split, the result is empty.
  static std::string json_of(const State& st) {
    auto plain = st.plaintext();
    EXPECT_TRUE(plain);
    auto parts = split_state_plaintext(*plain);
    return parts ? std::string(parts->json) : std::string();
  }

  // Must stay declared before dir_, which is initialised from it. Members are destroyed in reverse
  // order, so the folder also outlives file_.
  zolt_testing::TempDir temp_{"zolt-restore"};
  fs::path dir_ = temp_.path();
  std::optional<StateFile> file_;
  std::shared_ptr<testing::FakeMls> mls_;
};

// Both are base64 texts of 32 bytes; the engine test below checks the decoded values, so a change
// here must be matched there.
constexpr std::string_view kSecret = "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=";
constexpr std::string_view kMlsKey = "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=";

// `tail` goes in just before the closing brace and so has to begin with a comma. The text must
// keep starting with the seven characters {"v":1, because the refusal cases cut them off with
// substr(7) to put another version in front.
std::string state_json(std::string_view auth_secret, std::string_view mls_key, std::string_view tail = "") {
  return std::string(R"({"v":1,"device_id":"alice@home.test/laptop","auth_secret":")") +
         std::string(auth_secret) + R"(","mls_key":")" + std::string(mls_key) +
         R"(","attestation":{"body":"{}","kid":"k","sig":"s"},"home_keys":{},"contacts":{},"conversations":{},)"
         R"("messages":{})" +
         std::string(tail) + "}";
}

// What the build before typed members wrote: the same members, `link` to `teams` as empty
// objects, conversations and messages as their plain JSON.
TEST_F(RestoreTest, StateWrittenBeforeTypedMembersRestores) {
  const std::string old =
      std::string(R"({"v":1,"device_id":"alice@home.test/laptop","auth_secret":")") + std::string(kSecret) +
      R"(","mls_key":")" + std::string(kMlsKey) +
      R"(","attestation":{"body":"{}","kid":"k","sig":"s"},"home_keys":{},"contacts":{},)"
      R"("conversations":{"c1":{"id":"c1","title":"Team","members":["alice@home.test","bob@home.test"],"created":1,)"
      R"("last_ts":2,"unread":0,"active":true}},)"
      R"("messages":{"c1":[{"id":"m1","from":"bob@home.test/phone","body":"hi","ts":1,"mine":false,"read":true}]},)"
      R"("endpoints_api":"","endpoints_homes":{},"kt":{"head":null,"monitor_next":0,"known":[],"checked":[],)"
      R"("last_round":0,"monitor_started":false},"sealed":{"current":{},"previous":{},"registered":""},)"
      R"("link":{},"backup":{},"rich":{},"ws":{},"teams":{}})";
  std::vector<std::string> warnings;
  log::set_sink([&](log::Level, std::string_view, std::string_view text) { warnings.emplace_back(text); });
  auto st = restore(old);
  ASSERT_TRUE(st) << st.error();
  // Empty objects have to read as default records. A warning here would mean that an old state was
  // treated as unreadable.
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(st->active_conversations(), std::vector<std::string>{"c1"});
  EXPECT_EQ(st->conversations.at("c1").members,
            (std::vector<std::string>{"alice@home.test", "bob@home.test"}));
  ASSERT_TRUE(st->messages.find("c1", "m1"));
  EXPECT_EQ(st->messages.find("c1", "m1")->body, "hi");
  EXPECT_EQ(st->rich, RichState{});
  // `kept` is filled only for a member whose text could not be read, so nothing may be held back
  // here.
  EXPECT_FALSE(st->kept.rich || st->kept.ws || st->kept.teams);
  // Written back with the typed members; reading that again changes nothing.
  const std::string now = json_of(*st);
  auto again = restore(now);
  ASSERT_TRUE(again);
  EXPECT_EQ(json_of(*again), now);
}

TEST_F(RestoreTest, RefusalsAndTheirTexts) {
  struct Case {
    const char* name;
    std::string json;
    std::string error;  // the start of the display text
  };
  // The errors are compared by their start, which lets the 31-byte secret, valid base64 of the
  // wrong length, be checked just for its "security: " prefix. The last case has a bad version and
  // bad keys at once, and must report the version.
  const std::vector<Case> cases = {
      {"version 0", R"({"v":0,)" + state_json(kSecret, kMlsKey).substr(7),
       "storage: state version 0 not supported"},
      {"version 2", R"({"v":2,)" + state_json(kSecret, kMlsKey).substr(7),
       "storage: state version 2 not supported"},
      {"missing member", R"({"v":1})", "storage: state: missing field `device_id`"},
      {"secret not base64", state_json("not base64!", kMlsKey), "security: bad encoding"},
      {"secret of 31 bytes", state_json("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==", kMlsKey),
       "security: "},
      {"mls key not base64", state_json(kSecret, "A"), "security: bad encoding"},
      {"version checked first", R"({"v":3,)" + state_json("x", "y").substr(7),
       "storage: state version 3 not supported"},
  };
  for (const auto& c : cases) {
    auto r = restore(c.json);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().to_string().starts_with(c.error)) << c.name << ": " << r.error();
  }
  auto short_secret = restore(state_json("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==", kMlsKey));
  EXPECT_EQ(short_secret.error().kind(), Error::Kind::Security);
}

TEST_F(RestoreTest, EngineGetsTheIdentityAndKeyAndItsFailureIsCrypto) {
  std::string seen_id;
  crypto::Bytes seen_key;
  // This form of the factory also receives the device id and the decoded key, which shows that
  // restore_state takes them from the JSON and decodes the key before the engine is made.
  auto ok = restore_state(plaintext_of(state_json(kSecret, kMlsKey)), *file_,
                          [&](std::string_view id, crypto::ByteView key,
                              crypto::ByteView) -> std::expected<std::shared_ptr<MlsAccess>, MlsError> {
                            seen_id = id;
                            // Copied, because the view doesn't own the bytes and the check runs
                            // after the call has returned.
                            seen_key.assign(key.begin(), key.end());
                            return mls_;
                          });
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(seen_id, "alice@home.test/laptop");
  EXPECT_EQ(seen_key, crypto::Bytes(32, 7));
  EXPECT_EQ(ok->auth_secret.size(), 32u);
  EXPECT_EQ(ok->auth_secret[31], 31);
  auto bad = restore_state(plaintext_of(state_json(kSecret, kMlsKey)), *file_,
                           [](std::string_view, crypto::ByteView,
                              crypto::ByteView) -> std::expected<std::shared_ptr<MlsAccess>, MlsError> {
                             // The engine's error is plain text; restore_state passes it on
                             // unchanged behind "crypto: ".
                             return std::unexpected(std::string("mls: no signature key for this credential"));
                           });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "crypto: mls: no signature key for this credential");
}

// A lenient member kept as text goes back unchanged at each save until the program gives the
// member a value of its own.
TEST_F(RestoreTest, KeptMemberIsSavedUnchangedUntilReplaced) {
  std::vector<std::string> warnings;
  log::set_sink([&](log::Level, std::string_view, std::string_view text) { warnings.emplace_back(text); });
  // The blanks inside the array are there on purpose: parsing it and writing it again would drop
  // them, so the checks below can tell kept text from rewritten text.
  auto st = restore(
      state_json(kSecret, kMlsKey, R"(,"rich":[ 1 , 2 , 3 , 4 , 5 , 6 , 7 , 8 , 9 ],"teams":{"jobs":5})"));
  ASSERT_TRUE(st) << st.error();
  // One warning per member that did not read: `rich` whole, and the member inside `teams`.
  std::sort(warnings.begin(), warnings.end());
  // Sorted first, so the order in which members are read doesn't matter; in byte order the capital
  // T comes before the backquote.
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "stored TeamState member `jobs` could not be read; its stored value is kept unchanged",
                "stored `rich` could not be read; its text is kept and written back unchanged"}));
  ASSERT_TRUE(st->kept.rich);
  EXPECT_EQ(st->kept.rich->view(), R"([ 1 , 2 , 3 , 4 , 5 , 6 , 7 , 8 , 9 ])");
  EXPECT_FALSE(st->kept.teams) << "a member inside teams is kept by the record itself";
  std::string json = json_of(*st);
  // Searching for the text together with the start of `ws` also checks that the kept member
  // returns to its usual place.
  EXPECT_NE(json.find(R"(,"rich":[ 1 , 2 , 3 , 4 , 5 , 6 , 7 , 8 , 9 ],"ws":)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("jobs":5)"), std::string::npos) << json;
  auto again = restore(json);
  ASSERT_TRUE(again);
  EXPECT_EQ(json_of(*again), json);

  // Only `rich` is changed and kept.rich is left set, so it is the save that must notice the new
  // value and write it instead of the kept text.
  st->rich.gaps["c1"] = 1;
  json = json_of(*st);
  EXPECT_EQ(json.find(R"([ 1 , 2 ,)"), std::string::npos);
  EXPECT_NE(json.find(R"("gaps":{"c1":1})"), std::string::npos);
}

}  // namespace
}  // namespace zolt_client
