/*
 * Pins the text forms of the updater's two records: the status written as JSON and the
 * configuration read from update.json. Status tests compare the output character by character, so
 * key order and spacing are part of the contract. Reader tests compare exact error messages. The
 * UpdateJson tests then go through the file itself, catching log warnings, and show that a missing
 * or broken file gives the same empty configuration and differs only in whether a warning is
 * logged.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/updates/records.hpp"
#include "support.hpp"
#include "zolt_client/base/log.hpp"

using app_test::expect_stable;
using app_test::json;
using app_test::read_error;
namespace updates = app::updates;
using updates::FileConfig;
using updates::UpdateState;
using updates::UpdateStatus;

// Unset values are written as null and not left out, so a reader can count on all the keys. The
// whole text is compared, which also fixes their order.
TEST(UpdateStatus, IdleHasAllTenKeysWithNulls) {
  EXPECT_EQ(
      json(UpdateStatus{}),
      R"({"state":"idle","current_version":"0.14.9","version":null,"notes":null,"reason":null,"hint":null,)"
      R"("checked_at":null,"later":false,"kind":"self_update","channel":"stable"})");
}

TEST(UpdateStatus, StatesAndKindsAreTheirWords) {
  const std::pair<UpdateState, const char*> states[] = {
      {UpdateState::disabled, "disabled"},   {UpdateState::idle, "idle"},
      {UpdateState::checking, "checking"},   {UpdateState::up_to_date, "up_to_date"},
      {UpdateState::available, "available"}, {UpdateState::downloading, "downloading"},
      {UpdateState::ready, "ready"},         {UpdateState::installing, "installing"},
      {UpdateState::failed, "failed"},
  };
  for (const auto& [state, word] : states) {
    UpdateStatus s;
    s.state = state;
    // rfind limited to position 0 is a test for the start of the text: state has to be the first
    // key.
    EXPECT_EQ(json(s).rfind(std::string(R"({"state":")") + word + "\",", 0), 0u) << word;
    expect_stable(s);
  }
  const std::pair<updates::UpdateKind, const char*> kinds[] = {
      {updates::UpdateKind::self_update, "self_update"},
      {updates::UpdateKind::manual, "manual"},
      {updates::UpdateKind::sideload, "sideload"}};
  for (const auto& [kind, word] : kinds) {
    UpdateStatus s;
    s.kind = kind;
    // The comma in the pattern ties the word to its full length and requires another key after
    // kind.
    EXPECT_NE(json(s).find(std::string(R"("kind":")") + word + "\","), std::string::npos) << word;
  }
}

TEST(UpdateStatus, ReadyAfterACheck) {
  UpdateStatus s;
  s.state = UpdateState::ready;
  s.version = "0.15.0";
  // The inner quotes must come out escaped in the JSON below.
  s.notes = "Faster \"sync\"";
  s.checked_at = 1700000000123;  // milliseconds
  s.later = true;
  s.channel = "beta";
  EXPECT_EQ(json(s),
            R"({"state":"ready","current_version":"0.14.9","version":"0.15.0","notes":"Faster \"sync\"",)"
            R"("reason":null,"hint":null,"checked_at":1700000000123,"later":true,"kind":"self_update",)"
            R"("channel":"beta"})");
  s.checked_at = -5;  // a clock before 1970 stays signed
  EXPECT_NE(json(s).find(R"("checked_at":-5,)"), std::string::npos);
  expect_stable(s);
}

// The configuration may be an object or an array of exactly two elements, enabled first and then
// channel. In an object either key may be missing, null means unset and unknown keys are skipped
// whatever they hold, but a repeated key is an error.
TEST(FileConfig, Reader) {
  struct Case {
    const char* text;
    const char* error;  // "ok" when it reads
    FileConfig want;
  };
  // "[null,null]" reads while "[true]" does not, because an array must fill both places. Blanks
  // and line ends around the value are accepted; anything else after it is reported as trailing
  // characters.
  const Case cases[] = {
      {"{}", "ok", {}},
      {R"({"enabled":null})", "ok", {}},
      {R"({"enabled":false,"x":[[1]]})", "ok", {false, std::nullopt}},
      {R"({"channel":"beta"})", "ok", {std::nullopt, "beta"}},
      {R"({"channel":null,"enabled":true})", "ok", {true, std::nullopt}},
      {R"([true,"beta"])", "ok", {true, "beta"}},
      {"[null,null]", "ok", {}},
      {" \n{\"enabled\":true}\r\n\t", "ok", {true, std::nullopt}},
      {"[true]", "invalid length 1, expected struct FileConfig with 2 elements", {}},
      {"[]", "invalid length 0, expected struct FileConfig with 2 elements", {}},
      {R"([true,"b",1])", "trailing characters", {}},
      {R"([true,"b",])", "trailing comma", {}},
      {R"({"enabled":true} x)", "trailing characters", {}},
      {"null", "invalid type: null, expected struct FileConfig", {}},
      {"true", "invalid type: boolean `true`, expected struct FileConfig", {}},
      {R"({"enabled":"yes"})", "invalid type: string \"yes\", expected a boolean", {}},
      {R"({"channel":5})", "invalid type: integer `5`, expected a string", {}},
      {R"({"enabled":true,"enabled":true})", "duplicate field `enabled`", {}},
      {"{", "EOF while parsing an object", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_error<FileConfig>(c.text), c.error) << c.text;
    // Only these rows have a value to dereference; in the others want is not looked at.
    if (std::string(c.error) == "ok") {
      EXPECT_EQ(*FileConfig::from_str(c.text), c.want) << c.text;
    }
  }
}

// Collects warnings for the length of one test. The log sink is global and its function holds a
// pointer to this fixture, so TearDown must remove it before the fixture is destroyed.
class UpdateJson : public ::testing::Test {
 protected:
  void SetUp() override {
    zolt_client::log::set_sink(
        [this](zolt_client::log::Level level, std::string_view target, std::string_view text) {
          // Messages of other levels are dropped, so an empty list proves only that nothing was
          // logged as a warning.
          if (level == zolt_client::log::Level::warning)
            warnings.emplace_back(std::string(target) + " " + std::string(text));
        });
  }
  void TearDown() override { zolt_client::log::set_sink(nullptr); }

  app_test::TempDir dir;
  std::vector<std::string> warnings;
};

// Having no file is the normal case and not worth a warning, and a folder in its place is treated
// alike.
TEST_F(UpdateJson, MissingFileIsUnsetAndSilent) {
  EXPECT_EQ(updates::read_file_config(dir.path() / "update.json"), FileConfig{});
  EXPECT_EQ(updates::read_file_config(dir.path()), FileConfig{});  // a folder cannot be read as a file
  EXPECT_TRUE(warnings.empty());
}

// managed_by is not a known key; it is passed over without a warning.
TEST_F(UpdateJson, ValidFileIsRead) {
  app_test::write_text(dir.path() / "update.json", R"({"enabled":false,"channel":"beta","managed_by":"it"})");
  EXPECT_EQ(updates::read_file_config(dir.path() / "update.json"), (FileConfig{false, "beta"}));
  EXPECT_TRUE(warnings.empty());
}

TEST_F(UpdateJson, UnreadableContentWarnsOnceAndIsIgnored) {
  // One sample for each way to fail: JSON cut short, no JSON at all, a value of the wrong type,
  // and bytes that are not UTF-8.
  const char* bad[] = {"{", "not json", R"({"enabled":1})", "\xff\xfe{}"};
  for (const char* text : bad) {
    // Cleared for each sample, so that the count of one below belongs to this file alone.
    warnings.clear();
    app_test::write_text(dir.path() / "update.json", text);
    EXPECT_EQ(updates::read_file_config(dir.path() / "update.json"), FileConfig{}) << text;
    ASSERT_EQ(warnings.size(), 1u) << text;
    // The sink joins the log target and the message with a blank, so the expected start names
    // app::updates first.
    EXPECT_EQ(warnings[0].rfind("app::updates updates: ignoring unreadable update.json: ", 0), 0u)
        << warnings[0];
  }
}

TEST_F(UpdateJson, WarningNamesTheParseErrorWithItsPlace) {
  app_test::write_text(dir.path() / "update.json", "{");
  updates::read_file_config(dir.path() / "update.json");
  ASSERT_EQ(warnings.size(), 1u);
  // The line is fixed at 1, but the column is left open: only the words leading up to it are
  // compared.
  EXPECT_NE(warnings[0].find("update.json: EOF while parsing an object at line 1 column "), std::string::npos)
      << warnings[0];
}
