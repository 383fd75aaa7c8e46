// The program's identity with the desktop: the four-part version, and the identity commands over
// the desktop entries of a temporary XDG data folder, with identity.log and the exit status.
#include "app/os_share/identity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support.hpp"

namespace fs = std::filesystem;
namespace os_share = app::os_share;

TEST(Identity, PackageVersions) {
  const std::pair<const char*, const char*> cases[] = {
      {"0.14.9", "0.14.9.0"},
      {"1.2", "1.2.0.0"},
      {"1.2.3.4", "1.2.3.0"},
      {"1.2.3-beta.4", "1.2.3.5"},
      {"1.2.3-rc", "1.2.3.1"},
      {"70000.1.1", "65535.1.1.0"},
      {"1.x.3", "1.0.3.0"},
      {"+1.2.3", "1.2.3.0"},
      {"1.2.3-", "1.2.3.1"},
      {"1.2.3-a.+", "1.2.3.1"},
      {"1.2.3-a.65535", "1.2.3.65535"},
      {"", "0.0.0.0"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(os_share::package_version(in), out) << in;
}

namespace {

struct Desk {
  app_test::TempDir dir;
  fs::path bin = dir.path() / "opt" / "zolt 1%\"";
  fs::path exe = bin / "zolt";
  fs::path apps = dir.path() / "data" / "applications";
  fs::path logs = dir.path() / "data" / "example.zolt.desktop";
  std::unique_ptr<os_share::PackageManager> manager;
  Desk() {
    fs::create_directories(bin);
    app_test::write_text(exe, "");
    manager = os_share::desktop_entries(apps, exe);
  }
  void with_template() {
    app_test::write_text(bin / "ZOLT-identity.desktop",
                         "[Desktop Entry]\nType=Application\nName=ZOLT\nExec=old\nMimeType=text/plain;\n");
  }
  // An installed copy's icons beside its template.
  void with_icons(const std::vector<std::string>& sizes) {
    for (const auto& size : sizes) {
      fs::create_directories(bin / "icons" / "hicolor" / size / "apps");
      app_test::write_text(bin / "icons" / "hicolor" / size / "apps" / "zolt.png", "png " + size);
    }
  }
  fs::path icon(const std::string& size) {
    return dir.path() / "data" / "icons" / "hicolor" / size / "apps" / "zolt.png";
  }
  int run(std::vector<std::string> args) {
    args.insert(args.begin(), exe.string());
    auto code = os_share::handle_command_line(args, {*manager, exe, "0.14.9"}, logs);
    return code ? *code : -1;
  }
  std::string log() { return app_test::read_text(logs / "identity.log"); }
  fs::path entry() { return apps / "Tolva.ZOLT.desktop"; }
};

}  // namespace

TEST(Identity, CommandLine) {
  Desk d;
  // Not identity commands: the start goes on.
  EXPECT_EQ(d.run({}), -1);
  EXPECT_EQ(d.run({"--force", "--zolt-identity", "status"}), -1);
  EXPECT_FALSE(fs::exists(d.logs / "identity.log"));

  const std::string usage = "error usage: zolt --zolt-identity register [--force] | unregister | status\n";
  EXPECT_EQ(d.run({"--zolt-identity"}), 1);
  EXPECT_EQ(d.log(), usage);
  EXPECT_EQ(d.run({"--zolt-identity", "Status"}), 1);
  EXPECT_EQ(d.log(), usage);

  EXPECT_EQ(d.run({"--zolt-identity", "status"}), 0);
  EXPECT_EQ(d.log(), "ok identity=false publisher=\"\" want=0.14.9.0 registered=[] msix=false\n");
  // No template beside the program: nothing to register, and the background registration is quiet.
  EXPECT_EQ(d.run({"--zolt-identity", "register"}), 1);
  EXPECT_EQ(d.log(), "error no ZOLT-identity.desktop in " + d.bin.string() +
                         " (an unsigned build has no Share target)\n");
  os_share::ensure_registered({*d.manager, d.exe, "0.14.9"});
  EXPECT_FALSE(fs::exists(d.entry()));

  d.with_template();
  EXPECT_EQ(d.run({"--zolt-identity", "register", "extra"}), 0);
  EXPECT_EQ(d.log(), "ok registered Tolva.ZOLT 0.14.9.0 at " + d.bin.string() + "\n");
  const std::string entry = app_test::read_text(d.entry());
  EXPECT_EQ(
      entry,
      "[Desktop Entry]\nExec=\"" + d.bin.string().substr(0, d.bin.string().size() - 2) +
          "%%\\\\\"/zolt\" %F\nX-ZOLT-Version=0.14.9.0\nType=Application\nName=ZOLT\nMimeType=text/plain;\n");
  EXPECT_EQ(d.run({"--zolt-identity", "status"}), 0);
  EXPECT_EQ(d.log(),
            "ok identity=false publisher=\"\" want=0.14.9.0 registered=[Tolva.ZOLT_0.14.9.0] msix=true\n");
  // Already registered at this version: nothing is touched, unless forced.
  fs::remove(d.bin / "ZOLT-identity.desktop");
  d.with_template();
  app_test::write_text(d.bin / "ZOLT-identity.desktop", "[Desktop Entry]\nName=ZOLT 2\n");
  EXPECT_EQ(d.run({"--zolt-identity", "register"}), 0);
  EXPECT_EQ(d.log(), "ok registered Tolva.ZOLT 0.14.9.0\n");
  EXPECT_EQ(app_test::read_text(d.entry()), entry);
  EXPECT_EQ(d.run({"--zolt-identity", "register", "--force"}), 0);
  EXPECT_NE(app_test::read_text(d.entry()).find("Name=ZOLT 2"), std::string::npos);

  EXPECT_FALSE(fs::exists(d.icon("32x32")));  // a template without icons installs none

  // The icons beside the template go with the entry into the hicolor theme, and leave with it.
  d.with_icons({"16x16", "48x48", "256x256"});
  EXPECT_EQ(d.run({"--zolt-identity", "register", "--force"}), 0);
  for (const char* size : {"16x16", "48x48", "256x256"})
    EXPECT_EQ(app_test::read_text(d.icon(size)), std::string("png ") + size) << size;
  EXPECT_FALSE(fs::exists(d.icon("32x32")));

  EXPECT_EQ(d.run({"--zolt-identity", "unregister"}), 0);
  EXPECT_EQ(d.log(), "ok removed 1 package(s)\n");
  EXPECT_FALSE(fs::exists(d.entry()));
  for (const char* size : {"16x16", "48x48", "256x256"}) EXPECT_FALSE(fs::exists(d.icon(size))) << size;
  EXPECT_EQ(d.run({"--zolt-identity", "unregister"}), 0);
  EXPECT_EQ(d.log(), "ok removed 0 package(s)\n");

  // A start with the template registers in the background.
  os_share::ensure_registered({*d.manager, d.exe, "0.14.9"});
  EXPECT_TRUE(fs::exists(d.entry()));
}

// The data folder an identity command makes for its log is the owner's alone under the usual umask.
TEST(Identity, TheLogFolderIsTheOwnersAlone) {
  Desk d;
  const mode_t old = ::umask(022);
  const int code = d.run({"--zolt-identity", "status"});
  ::umask(old);
  EXPECT_EQ(code, 0);
  for (const fs::path& folder : {d.logs, d.logs.parent_path()}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
}
