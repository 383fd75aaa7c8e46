/*
 * Follows one boolean, `virtual_cameras`, from its JSON text through calls.json to the commands
 * that set and report it. Reading is lenient, with a missing or broken file counting as off, while
 * saving reports its errors and must leave the previous file whole. The location comes from
 * LOCALAPPDATA: most tests pass it in a made-up environment, but the command test has to change
 * the variable of the process and put it back. The device list is read from a fake root of videoN
 * folders, and the status joins it with the stored setting.
 */
#include "app/vcam/vcam.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "local_support.hpp"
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
  // The record reads from an object or from an array by position, and an absent field means off.
  // An unknown key is passed over, but a repeated key, an extra array element or a null in place
  // of the boolean is an error.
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
    // Compared as a string, since == on two char pointers would compare addresses. The guard also
    // keeps the dereference below to texts that read.
    if (std::string(c.error) == "ok") {
      EXPECT_EQ(vcam::VcamConfig::from_str(c.text)->virtual_cameras, c.on);
    }
  }
}

TEST(VcamLocation, NeedsAnAbsoluteLocalAppData) {
  EXPECT_EQ(vcam::settings_path(app_test::env_of({})), std::nullopt);
  EXPECT_EQ(vcam::settings_path(app_test::env_of({{"LOCALAPPDATA", ""}})), std::nullopt);
  // A relative value counts as no location, so the settings never depend on the working directory.
  EXPECT_EQ(vcam::settings_path(app_test::env_of({{"LOCALAPPDATA", "relative/dir"}})), std::nullopt);
  EXPECT_EQ(vcam::settings_path(app_test::env_of({{"LOCALAPPDATA", "/users/ann/local"}})),
            fs::path("/users/ann/local") / app::kAppIdentifier / "calls.json");
}

TEST(AppIdentifier, IsAReverseDomainName) {
  // The identifier names the folder of calls.json, so a change to it would leave settings saved
  // earlier unfound.
  EXPECT_EQ(app::kAppIdentifier.size(), 20u);
  EXPECT_EQ(std::count(app::kAppIdentifier.begin(), app::kAppIdentifier.end(), '.'), 2);
}

// A temporary LOCALAPPDATA for load and save. Members are initialised in the order they are
// declared, so `dir` has to stay first: `env` and `file` are built from its path.
class VcamFile : public ::testing::Test {
 protected:
  app_test::TempDir dir;
  app::Env env = app_test::env_of({{"LOCALAPPDATA", dir.path().string()}});
  fs::path file = dir.path() / app::kAppIdentifier / "calls.json";
};

TEST_F(VcamFile, MissingOrBrokenReadsOff) {
  EXPECT_FALSE(vcam::load(env));
  // No location at all reads as off too; load answers a plain bool and has no way to report an
  // error.
  EXPECT_FALSE(vcam::load(app_test::env_of({})));
  fs::create_directories(file.parent_path());
  // Several of these would turn the setting on if the parser were more forgiving: the repeated
  // key, the missing closing brace and the byte order mark before a sound record.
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
  // Compared as exact text: no blanks and no newline at the end.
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
  // The temporary file cannot be opened because a folder has its name, so the save fails before it
  // touches calls.json, which still says true.
  auto r = vcam::save(false, env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Is a directory");
  EXPECT_EQ(read_text(file), R"({"virtual_cameras":true})");
  // Frees the temporary name, so that the next save gets as far as the rename.
  fs::remove_all(file.string() + ".tmp");

  // The target is a folder: the rename fails with the system's text, the folder stays.
  fs::remove(file);
  // A file cannot be renamed over a folder, and the "x" inside means that the folder is not empty
  // either.
  fs::create_directories(file / "x");
  r = vcam::save(false, env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Is a directory");
  EXPECT_TRUE(fs::is_directory(file));
}

TEST_F(VcamFile, UnmakeableFolderGivesTheSystemText) {
  // A regular file has the folder's name, so the folder cannot be made.
  write_text(dir.path() / app::kAppIdentifier, "a file where the folder should be");
  auto r = vcam::save(true, env);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
}

// The devices this system lists in place of the registry's video-input category, from a fake
// device root.
TEST(VcamSources, NamesOfTheVideoDevicesInDeviceOrder) {
  app_test::TempDir root;
  // Without a name the folder is made but holds no "name" file.
  auto device = [&](const std::string& folder, std::optional<std::string> name) {
    fs::create_directories(root / folder);
    if (name) write_text(root / folder / "name", *name);
  };
  device("video0", "Integrated Camera\n");
  device("video10", "  Virtual Cam  \n");
  device("video2", "OBS Virtual Camera\n");
  device("video3", "   \n");                // blanks only: left out
  device("video4", "Integrated Camera\n");  // the same name again: once
  device("video5", std::nullopt);           // no name
  device("video6", std::string(600, 'n'));  // longer than a name may be
  device("video7", "Cam\xff\n");            // invalid UTF-8 replaced
  // Ordered by device number: video10 comes after video7, where sorting by text would put it
  // before video2. The stray byte 0xff comes back as U+FFFD, the three bytes EF BF BD.
  EXPECT_EQ(vcam::video_sources(root.path()),
            (std::vector<std::string>{"Integrated Camera", "OBS Virtual Camera", "Cam\xEF\xBF\xBD",
                                      "Virtual Cam"}));
  EXPECT_TRUE(vcam::video_sources(root / "missing").empty());
}

TEST_F(VcamFile, StatusAnswersTheStoredSettingTheOneInForceAndTheDevices) {
  app_test::TempDir root;
  fs::create_directories(root / "video0");
  write_text(root / "video0" / "name", "USB Camera\n");
  // Nothing is saved yet, so `on` is false. After the save below it turns true while `applied`
  // stays false: storing the setting does not put it in force.
  EXPECT_EQ(vcam::status(env, root.path()).json(),
            R"({"supported":true,"on":false,"applied":false,"sources":["USB Camera"]})");
  ASSERT_TRUE(vcam::save(true, env));
  EXPECT_EQ(vcam::status(env, root.path()).json(),
            R"({"supported":true,"on":true,"applied":false,"sources":["USB Camera"]})");
}

TEST(VcamCommands, SetWritesTheFileAndAnswersTheStatus) {
  app_test::TempDir local;
  const char* before = std::getenv("LOCALAPPDATA");
  // Copied, because setenv may invalidate the pointer that getenv returned. The optional keeps an
  // unset variable apart from an empty one for the restore at the end.
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("LOCALAPPDATA", local.path().c_str(), 1);
  {
    app_test::LocalDevice d;
    auto set = d.ok("calls_set_vcam", {{"on", true}, {"restart", false}});
    EXPECT_EQ(set["on"], true);
    EXPECT_EQ(set["applied"], false);
    EXPECT_EQ(set["supported"], true);
    const fs::path file = local.path() / app::kAppIdentifier / "calls.json";
    EXPECT_EQ(read_text(file), R"({"virtual_cameras":true})");
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
    EXPECT_EQ(d.ok("calls_vcam")["on"], true);
    // A host that cannot restart answers like a set without restart.
    EXPECT_EQ(d.ok("calls_set_vcam", {{"on", false}, {"restart", true}})["on"], false);
    // `restart` has no default: leaving it out is an error that names it.
    auto missing = d.call("calls_set_vcam", {{"on", true}});
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().text().find("restart"), std::string::npos);
    ::unsetenv("LOCALAPPDATA");
    // The same device now finds no location, so the variable is read at the call and not kept from
    // the start. Setting fails, while asking for the status still answers off.
    auto none = d.call("calls_set_vcam", {{"on", true}, {"restart", false}});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "no LOCALAPPDATA");
    EXPECT_EQ(d.ok("calls_vcam")["on"], false);
  }
  if (saved)
    ::setenv("LOCALAPPDATA", saved->c_str(), 1);
  else
    ::unsetenv("LOCALAPPDATA");
}
