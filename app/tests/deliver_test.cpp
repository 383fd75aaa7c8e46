// Files and text from outside reaching the page as one waiting share: arguments of a start and of
// a later start, the clipboard's file lists, hand-off files of the share-in folder, and what is
// refused on the way (folders, missing files, devices behind links, past ten files).
#include "app/desktop_in/deliver.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/os_share/handoff.hpp"
#include "local_support.hpp"

namespace fs = std::filesystem;
using app::desktop_in::deliver;
using app::share::ShareSource;
using app_test::LocalDevice;

namespace {

// Turns paths into plain strings, so the tests compare the exact spelling and a failure prints
// readable text.
std::vector<std::string> texts(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.string());
  return out;
}

// Counts the share events the host has recorded since it was made. The list is not cleared between
// calls, so a later delivery that tells the page nothing shows as an unchanged count. Each payload
// must be null: the event only announces a share, and the page fetches the content with
// share_pending.
int share_events(const app_test::TestHost& host) {
  int n = 0;
  for (const auto& [name, payload] : host.events())
    if (name == "zolt://share") {
      ++n;
      EXPECT_EQ(payload, "null");
    }
  return n;
}

// Item names in the order of the share, since the tests check order as well as content.
std::vector<std::string> names(const nlohmann::json& share) {
  std::vector<std::string> out;
  for (const auto& i : share["items"]) out.push_back(i["name"]);
  return out;
}

}  // namespace

TEST(DesktopIn, FileArguments) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {{"zolt", "a.txt", "--flag", "/tmp/b.txt"}, {"a.txt", "/tmp/b.txt"}},
      {{"zolt"}, {}},
      {{"zolt", ""}, {""}},
      {{"zolt", "-"}, {}},
      {{"zolt", "file:///C:/My%20Files/a.txt"}, {"/C:/My Files/a.txt"}},
      {{"zolt", "file://a%zz"}, {"a%zz"}},
      {{"zolt", "file:///x%"}, {"/x%"}},
      {{"zolt", "file:///x%4"}, {"/x%4"}},
      {{"zolt", "FILE:///x"}, {"FILE:///x"}},  // the prefix is case-sensitive
      {{"zolt", "file:///a+b%2Bc"}, {"/a+b+c"}},
      {{"zolt", "file:///%C3%A9%ff"}, {"/\u00e9\ufffd"}},
  };
  // The 1 is the index of the first argument to read, which skips the program name. Every case
  // holds at least that name, so back() has an element to print.
  for (const auto& c : cases)
    EXPECT_EQ(texts(app::desktop_in::file_args(c.args, 1)), c.paths) << c.args.back();
}

TEST(DesktopIn, ClipboardFileLists) {
  struct Case {
    std::string text;
    std::vector<std::string> paths;
  };
  // The leading "copy" or "cut" line gives no path. A file URI may name localhost as its host, but
  // one that names another host is left out, because its path would otherwise be looked up on this
  // machine.
  const Case cases[] = {
      // text/uri-list: comments and other schemes left out, CRLF line ends
      {"# a comment\r\nfile:///home/a/one%20two.txt\r\nhttps://example.com/x\r\nfile:///b\r\n",
       {"/home/a/one two.txt", "/b"}},
      // x-special/gnome-copied-files
      {"copy\nfile:///home/a/x.png\nfile:///home/a/y.png", {"/home/a/x.png", "/home/a/y.png"}},
      {"cut\nfile:///z", {"/z"}},
      {"file://localhost/etc/hosts\nfile://otherhost/etc/hosts", {"/etc/hosts"}},
      {"copy", {}},
      {"", {}},
      {"plain words", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(app::desktop_in::clipboard_paths(c.text)), c.paths) << c.text;
}

TEST(DesktopIn, RelativePathsComeFromTheStartThatNamedThem) {
  // The folder is joined and the dots are folded: "/home/x/docs" with "../b/c.txt" gives
  // "/home/x/b/c.txt". An absolute path ignores the folder, so it survives even an empty one.
  EXPECT_EQ(texts(app::desktop_in::resolved({"a.txt", "../b/c.txt", "/abs"}, "/home/x/docs")),
            (std::vector<std::string>{"/home/x/docs/a.txt", "/home/x/b/c.txt", "/abs"}));
  EXPECT_TRUE(app::desktop_in::resolved({"a.txt"}, "docs").empty());  // no folder to take it from
  EXPECT_EQ(texts(app::desktop_in::resolved({"/abs"}, "")), std::vector<std::string>{"/abs"});

  // A later start in another folder: its own folder decides, not the running program's.
  LocalDevice d;
  const fs::path theirs = d.dir.path() / "theirs";
  fs::create_directories(theirs);
  app_test::write_text(theirs / "note.txt", "from the other folder");
  // If the test itself ran in that folder, a lookup from the running program's folder would pass
  // as well and prove nothing.
  ASSERT_NE(fs::current_path(), theirs);
  const std::vector<std::string> args = {"/usr/bin/zolt", "note.txt"};
  // The whole argument list goes in, program path included; the answer 1 shows that the program
  // path is not taken for a file.
  EXPECT_EQ(app::desktop_in::deliver_start(d.backend, args, theirs), 1u);
  auto share = d.ok("share_pending");
  EXPECT_EQ(names(share), std::vector<std::string>{"note.txt"});
  EXPECT_EQ(share["source"], "open");
  // A relative start folder delivers nothing, although the same arguments worked with an absolute
  // one.
  EXPECT_EQ(app::desktop_in::deliver_start(d.backend, args, "relative/folder"), 0u);
}

TEST(DesktopIn, ASecondStartsBadArgumentsAreSkipped) {
  LocalDevice d;
  const fs::path in = d.dir.path() / "in";
  fs::create_directories(in / "folder");
  std::vector<std::string> args = {"/usr/bin/zolt", "--minimized"};
  args.push_back((in / "folder").string());
  args.push_back((in / "missing.txt").string());
  const fs::path odd = in / "a\x01\x1b[31mb\n.txt";  // control characters in the name
  app_test::write_text(odd, "odd");
  args.push_back(odd.string());
  // Reading /dev/zero never ends, so the kind of file has to be judged by the link's target and
  // not by the link.
  const fs::path dev = in / "dev-link";
  ASSERT_EQ(::symlink("/dev/zero", dev.c_str()), 0);
  args.push_back(dev.string());
  const fs::path fifo = in / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // opening it must not wait for a writer
  args.push_back(fifo.string());
  app_test::write_text(in / "empty.txt", "");
  args.push_back((in / "empty.txt").string());
  // With the oddly named file these make twelve usable files, two more than a share holds.
  for (int i = 0; i < 11; ++i) {
    const fs::path f = in / ("f" + std::to_string(i) + ".txt");
    app_test::write_text(f, "file " + std::to_string(i));
    args.push_back(f.string());
  }
  // The folder, missing file, device, pipe and empty file take none of the ten places: the odd
  // name and f0 to f8 fill them, and f9 and f10 are left out.
  EXPECT_EQ(app::desktop_in::deliver_start(d.backend, args, "/"), 10u);
  auto share = d.ok("share_pending");
  std::vector<std::string> want = {"a[31mb.txt"};  // the control characters cleaned out by the store
  for (int i = 0; i < 9; ++i) want.push_back("f" + std::to_string(i) + ".txt");
  EXPECT_EQ(names(share), want);
  EXPECT_EQ(share["text"], "");
  // Ten files in one start make one event, not one for each file.
  EXPECT_EQ(share_events(d.host), 1);

  // Nothing usable: nothing waits and the page is not told.
  const std::vector<std::string> none = {"/usr/bin/zolt", (in / "folder").string(), dev.string(), ""};
  EXPECT_EQ(app::desktop_in::deliver_start(d.backend, none, "/"), 0u);
  // The earlier share_pending took the first share, so null here means that nothing new was put in
  // its place.
  EXPECT_EQ(d.call("share_pending"), "null");
  EXPECT_EQ(share_events(d.host), 1);
}

TEST(DesktopIn, ASecondDeliveryJoinsTheWaitingOneUpToTheLimits) {
  LocalDevice d;
  std::vector<fs::path> first, second;
  for (int i = 0; i < 4; ++i) {
    first.push_back(d.dir.path() / ("a" + std::to_string(i) + ".txt"));
    app_test::write_text(first.back(), "a");
  }
  for (int i = 0; i < 8; ++i) {
    second.push_back(d.dir.path() / ("b" + std::to_string(i) + ".png"));
    app_test::write_text(second.back(), "b");
  }
  EXPECT_EQ(deliver(d.backend, first, ShareSource::open), 4u);
  const std::size_t staged_before = d.backend.stage().size();
  // Answers 8, the files this delivery brought, though only six of them find room beside the four
  // already waiting.
  EXPECT_EQ(deliver(d.backend, second, ShareSource::drop, app::share::DropPoint{20, 30}), 8u);
  auto share = d.ok("share_pending");
  ASSERT_EQ(share["items"].size(), 10u);
  EXPECT_EQ(share["items"][0]["name"], "a0.txt");
  // The earlier files keep their places 0 to 3, and b0 to b5 follow at 4 to 9.
  EXPECT_EQ(share["items"][9]["name"], "b5.png");
  // The later delivery's source replaces "open", and its drop point comes with it.
  EXPECT_EQ(share["source"], "drop");
  EXPECT_EQ(share["at"], nlohmann::json({20.0, 30.0}));
  // The two that did not fit are not left staged.
  EXPECT_EQ(d.backend.stage().size(), staged_before + 6);
  // Each token must still lead to a staged file, so dropping the surplus did not remove one that
  // the share lists.
  for (const auto& item : share["items"])
    EXPECT_TRUE(d.backend.stage().take(item["token"].get<std::string>()));

  // Texts join by a line feed, cut at a character boundary.
  std::optional<app::share::SharePayload> waiting =
      app::share::SharePayload{std::string(65535, 'x'), {}, ShareSource::share, std::nullopt};
  app::desktop_in::join(waiting, {"\u00e9more", {}, ShareSource::open, std::nullopt});
  // The 65,535 letters and the line feed fill the limit of 65,536 bytes exactly, so nothing of the
  // second text is kept.
  EXPECT_TRUE(waiting->text == std::string(65535, 'x') + "\n") << waiting->text.size();
  EXPECT_EQ(waiting->source, ShareSource::share);  // files of a share stay a share
}

TEST(DesktopIn, HandOffFilesOfTheShareInFolder) {
  app_test::TempDir local;
  // The device's environment points at the temporary folder, which makes the share-in folder below
  // the one that deliver recognises.
  LocalDevice d("ann@h.x/desk-000001", {{"LOCALAPPDATA", local.path().string()}});
  const fs::path share_in = local.path() / app::kAppIdentifier / "share-in";
  const fs::path entry = share_in / "0123456789abcdef";
  fs::create_directories(entry);
  // 65,537 bytes of text, the last character two bytes wide across the limit.
  std::string text(65535, 'x');
  text += "\u00e9";
  ASSERT_EQ(text.size(), 65537u);
  std::string json;
  app::os_share::Handoff{1, text}.serialize(json);
  app_test::write_text(entry / "shared.zoltshare", json);
  app_test::write_text(entry / "photo.jpg", "jpeg bytes");
  // A hand-off file outside the share-in folder is an ordinary file.
  app_test::write_text(d.dir.path() / "other.zoltshare", R"({"v":1,"text":"not a hand-off"})");
  const std::vector<fs::path> paths = {entry / "photo.jpg", d.dir.path() / "other.zoltshare",
                                       entry / "shared.zoltshare"};
  // The hand-off file is not counted: it gives the share its text, and the two other files become
  // items.
  EXPECT_EQ(deliver(d.backend, paths, ShareSource::open), 2u);
  auto share = d.ok("share_pending");
  // Delivered as "open", yet the hand-off makes it a share.
  EXPECT_EQ(share["source"], "share");
  // The limit falls inside the two-byte last character, so the whole character goes and 65,535
  // bytes remain.
  EXPECT_TRUE(share["text"] == std::string(65535, 'x')) << share["text"].get<std::string>().size();
  EXPECT_EQ(names(share), (std::vector<std::string>{"photo.jpg", "other.zoltshare"}));
  // Files taken from the share-in folder are removed once delivered, while the file outside it
  // belongs to the user and stays.
  EXPECT_FALSE(fs::exists(entry / "photo.jpg"));
  EXPECT_FALSE(fs::exists(entry / "shared.zoltshare"));
  EXPECT_TRUE(fs::exists(d.dir.path() / "other.zoltshare"));
  // Gone from the disk, still readable from the store.
  auto bytes = app_test::call(
      d.dispatcher, "attachment_staged_read",
      nlohmann::json({{"token", share["items"][0]["token"]}, {"offset", 0}, {"len", 100}}).dump());
  ASSERT_TRUE(bytes);
  EXPECT_NE(bytes->find("jpeg bytes"), std::string::npos);

  // Only an empty hand-off: nothing waits, and the file still goes.
  ASSERT_TRUE(app::os_share::write_handoff(entry, ""));
  EXPECT_EQ(deliver(d.backend, std::vector<fs::path>{entry / "shared.zoltshare"}, ShareSource::open), 0u);
  EXPECT_FALSE(fs::exists(entry / "shared.zoltshare"));
  EXPECT_EQ(d.call("share_pending"), "null");
}

TEST(DesktopIn, AShareWaitsForTheSignIn) {
  LocalDevice d;
  auto session = d.backend.state().current_session();
  ASSERT_TRUE(session);
  // Signs out while keeping a copy of the session, which is put back below to stand for the
  // sign-in.
  d.backend.state().session.reset();
  const fs::path f = d.dir.path() / "later.txt";
  app_test::write_text(f, "for after the sign-in");
  EXPECT_EQ(deliver(d.backend, std::vector<fs::path>{f}, ShareSource::open), 1u);
  // Without a session the call answers null and must leave the share waiting, or the next call
  // would find nothing.
  EXPECT_EQ(d.call("share_pending"), "null");
  d.backend.state().session = *session;
  auto share = d.ok("share_pending");
  EXPECT_EQ(names(share), std::vector<std::string>{"later.txt"});
}

TEST(DesktopIn, ClipboardFilesAnswerTheirCount) {
  LocalDevice d;
  EXPECT_EQ(d.call("clipboard_files"), "0");  // no files on the clipboard: no share, no event
  EXPECT_EQ(share_events(d.host), 0);
  const fs::path a = d.dir.path() / "a.pdf", b = d.dir.path() / "b.pdf";
  app_test::write_text(a, "%PDF");
  app_test::write_text(b, "%PDF");
  // The folder between the two files is skipped, so the answer is 2 and not 3.
  d.platform->clipboard = {a, d.dir.path(), b};
  EXPECT_EQ(d.call("clipboard_files"), "2");
  auto share = d.ok("share_pending");
  EXPECT_EQ(share["source"], "paste");
  EXPECT_EQ(names(share), (std::vector<std::string>{"a.pdf", "b.pdf"}));
  EXPECT_EQ(share["items"][0]["mime"], "application/pdf");
}

TEST(DesktopIn, OldShareInEntriesGoAtStart) {
  app_test::TempDir local;
  const app::Env env = app_test::env_of({{"LOCALAPPDATA", local.path().string()}});
  const fs::path share_in = local.path() / app::kAppIdentifier / "share-in";
  const std::int64_t now = 2'000'000'000;
  struct Case {
    const char* name;
    std::int64_t changed;
    bool stays;
  };
  // An entry may be about ten minutes old: 599 seconds stays and 601 goes. A time in the future
  // goes too, as its age could not be trusted, while a change at this very second stays.
  const Case cases[] = {{"0000000000000001", now - 601, false},
                        {"0000000000000002", now - 599, true},
                        {"0000000000000003", now + 5, false},
                        {"0000000000000004", now, true}};
  for (const auto& c : cases) {
    fs::create_directories(share_in / c.name);
    app_test::write_text(share_in / c.name / "shared.zoltshare", "{}");
    // Set after the file is written, because creating a file inside a folder updates the folder's
    // own change time.
    struct timespec times[2] = {{c.changed, 0}, {c.changed, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (share_in / c.name).c_str(), times, 0), 0);
  }
  app::os_share::clean_share_in(env, now);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(share_in / c.name), c.stays) << c.name;
  app::os_share::clean_share_in(app_test::env_of({}), now);  // no share-in folder: nothing to do
}
