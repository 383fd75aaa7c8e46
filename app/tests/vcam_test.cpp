#include "app/vcam/vcam.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "support.hpp"

using app_test::read_error;
using app_test::read_text;
using app_test::write_text;
namespace fs = std::filesystem;
namespace vcam = app::vcam;

TEST(VcamConfig, Reader) {
  struct Case {
    const char* text;
    const char* error;  // "ok" when it reads
    bool on;
  };
  const Case cases[] = {
      {"{}", "ok", false},
      {"[]", "ok", false},
      {"[true]", "ok", true},
      {R"({"virtual_cameras":true,"other":1})", "ok", true},
      {R"({"virtual_cameras":false})", "ok", false},
      {"[true,false]", "trailing characters", false},
      {R"({"virtual_cameras":true,"virtual_cameras":true})", "duplicate field `virtual_cameras`", false},
      {R"({"virtual_cameras":1})", "invalid type: integer `1`, expected a boolean", false},
      {R"({"virtual_cameras":null})", "invalid type: null, expected a boolean", false},
      {"true", "invalid type: boolean `true`, expected struct Settings", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_error<vcam::VcamConfig>(c.text), c.error) << c.text;
    if (std::string(c.error) == "ok") {
      EXPECT_EQ(vcam::VcamConfig::from_str(c.text)->virtual_cameras, c.on);
    }
  }
}

TEST(VcamLocation, NeedsAnAbsoluteLocalAppData) {
  EXPECT_EQ(vcam::settings_path(app_test::env_of({})), std::nullopt);
  EXPECT_EQ(vcam::settings_path(app_test::env_of({{"LOCALAPPDATA", ""}})), std::nullopt);
  EXPECT_EQ(vcam::settings_path(app_test::env_of({{"LOCALAPPDATA", "relative/dir"}})), std::nullopt);
  EXPECT_EQ(vcam::settings_path(app_test::env_of({{"LOCALAPPDATA", "/users/ann/local"}})),
            fs::path("/users/ann/local") / app::kAppIdentifier / "calls.json");
}

TEST(AppIdentifier, IsAReverseDomainName) {
  EXPECT_EQ(app::kAppIdentifier.size(), 20u);
  EXPECT_EQ(std::count(app::kAppIdentifier.begin(), app::kAppIdentifier.end(), '.'), 2);
}

class VcamFile : public ::testing::Test {
 protected:
  app_test::TempDir dir;
  app::Env env = app_test::env_of({{"LOCALAPPDATA", dir.path().string()}});
  fs::path file = dir.path() / app::kAppIdentifier / "calls.json";
};

TEST_F(VcamFile, MissingOrBrokenReadsOff) {
  EXPECT_FALSE(vcam::load(env));
  EXPECT_FALSE(vcam::load(app_test::env_of({})));
  fs::create_directories(file.parent_path());
  for (const char* text :
       {"", "{}", "[]", R"({"virtual_cameras":"yes"})", R"({"virtual_cameras":true,"virtual_cameras":true})",
        R"({"virtual_cameras":true)", "\xef\xbb\xbf{\"virtual_cameras\":true}"}) {
    write_text(file, text);
    EXPECT_FALSE(vcam::load(env)) << text;
  }
  write_text(file, R"( {"virtual_cameras":true} )");
  EXPECT_TRUE(vcam::load(env));
}

TEST_F(VcamFile, SaveWritesCompactRecordAndLeavesNoTemporary) {
  ASSERT_TRUE(vcam::save(true, env));  // the folder is made on the way
  EXPECT_EQ(read_text(file), R"({"virtual_cameras":true})");
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
  EXPECT_TRUE(vcam::load(env));
  ASSERT_TRUE(vcam::save(false, env));
  EXPECT_EQ(read_text(file), R"({"virtual_cameras":false})");
  EXPECT_FALSE(vcam::load(env));
}

TEST_F(VcamFile, SaveWithoutLocationFails) {
  auto r = vcam::save(true, app_test::env_of({}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no LOCALAPPDATA");
}

TEST_F(VcamFile, FailedSaveKeepsThePreviousFile) {
  ASSERT_TRUE(vcam::save(true, env));
  // The temporary name is taken by a folder: nothing can be written, and calls.json stays.
  fs::create_directories(file.string() + ".tmp/x");
  auto r = vcam::save(false, env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Is a directory");
  EXPECT_EQ(read_text(file), R"({"virtual_cameras":true})");
  fs::remove_all(file.string() + ".tmp");

  // The target is a folder: the rename fails with the system's text, the folder stays.
  fs::remove(file);
  fs::create_directories(file / "x");
  r = vcam::save(false, env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Is a directory");
  EXPECT_TRUE(fs::is_directory(file));
}

TEST_F(VcamFile, UnmakeableFolderGivesTheSystemText) {
  write_text(dir.path() / app::kAppIdentifier, "a file where the folder should be");
  auto r = vcam::save(true, env);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
}
