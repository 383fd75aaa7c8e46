#include "app/os_share/handoff.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "support.hpp"

using app_test::read_error;
using app_test::read_text;
using app_test::write_text;
namespace fs = std::filesystem;
namespace os_share = app::os_share;
using os_share::Handoff;

TEST(Handoff, Reader) {
  struct Case {
    const char* text;
    const char* error;  // "ok" when it reads
  };
  const Case cases[] = {
      {R"({"v":1,"text":""})", "ok"},
      {R"({"text":"a","v":2,"more":null})", "ok"},  // read; the version is judged by the hand-off reader
      {R"([1,"a"])", "ok"},
      {R"({"v":4294967295,"text":""})", "ok"},
      {R"({"v":4294967296,"text":""})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"v":-1,"text":""})", "invalid value: integer `-1`, expected u32"},
      {R"({"v":1.0,"text":""})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"v":"1","text":""})", "invalid type: string \"1\", expected u32"},
      {R"({"v":1})", "missing field `text`"},
      {R"({"text":"a"})", "missing field `v`"},
      {"{}", "missing field `v`"},
      {"[1]", "invalid length 1, expected struct Handoff with 2 elements"},
      {R"({"v":1,"text":null})", "invalid type: null, expected a string"},
      {R"({"v":1,"v":1,"text":""})", "duplicate field `v`"},
      {"null", "invalid type: null, expected struct Handoff"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<Handoff>(c.text), c.error) << c.text;
}

TEST(CutUtf8, CutsAtTheLastCharacterBoundary) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    std::string text;
    std::size_t max;
    std::size_t kept;
  };
  const Case cases[] = {
      {"abc", 3, 3},      {"abc", 2, 2},      {"", 0, 0},   {"a" + euro, 4, 4},  {"a" + euro, 3, 1},
      {"a" + euro, 2, 1}, {"a" + euro, 1, 1}, {euro, 0, 0}, {euro + euro, 5, 3}, {"ab\xF0\x9F\x98\x80", 5, 2},
  };
  for (const auto& c : cases)
    EXPECT_EQ(os_share::cut_utf8(c.text, c.max).size(), c.kept) << c.text << " " << c.max;
}

class HandoffFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    share_in = tmp.path() / "share-in";
    entry = share_in / "0123456789abcdef";
    fs::create_directories(entry);
  }
  std::optional<std::string> read(const fs::path& p) { return os_share::read_handoff(p, share_in); }

  app_test::TempDir tmp;
  fs::path share_in;
  fs::path entry;
};

TEST_F(HandoffFiles, WrittenCompactlyAndReadBack) {
  auto path = os_share::write_handoff(entry, "see https://example.org/a\n\"quoted\"");
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, entry / "shared.zoltshare");
  EXPECT_EQ(read_text(*path), R"({"v":1,"text":"see https://example.org/a\n\"quoted\""})");
  EXPECT_FALSE(fs::exists(entry / "shared.zoltshare.tmp"));
  EXPECT_EQ(read(*path), "see https://example.org/a\n\"quoted\"");

  // Writing again replaces the file.
  ASSERT_TRUE(os_share::write_handoff(entry, ""));
  EXPECT_EQ(read_text(*path), R"({"v":1,"text":""})");
  EXPECT_EQ(read(*path), "");
}

TEST_F(HandoffFiles, LongTextIsCutAtACharacterBoundary) {
  const std::string plain(70000, 'x');
  ASSERT_TRUE(os_share::write_handoff(entry, plain));
  EXPECT_EQ(read(entry / "shared.zoltshare"), std::string(65536, 'x'));

  // Byte 65536 falls inside a three-byte character: the character goes whole.
  std::string split(65535, 'y');
  while (split.size() < 70000) split += "\xE2\x82\xAC";
  ASSERT_TRUE(os_share::write_handoff(entry, split));
  EXPECT_EQ(read(entry / "shared.zoltshare"), std::string(65535, 'y'));

  // A longer text inside a file someone else wrote is cut on reading too.
  write_text(entry / "other.zoltshare", R"({"v":1,"text":")" + plain + R"("})");
  EXPECT_EQ(read(entry / "other.zoltshare")->size(), 65536u);
}

TEST_F(HandoffFiles, SizeLimitAtTheEdgeAndOnePast) {
  const std::string head = R"({"v":1,"text":")";
  const std::string tail = R"("})";
  auto of_size = [&](std::size_t n) { return head + std::string(n - head.size() - tail.size(), 'z') + tail; };
  write_text(entry / "edge.zoltshare", of_size(os_share::kMaxFile));
  write_text(entry / "past.zoltshare", of_size(os_share::kMaxFile + 1));
  ASSERT_EQ(fs::file_size(entry / "edge.zoltshare"), 393280u);
  EXPECT_EQ(read(entry / "edge.zoltshare")->size(), 65536u);
  EXPECT_EQ(read(entry / "past.zoltshare"), std::nullopt);
  // The same limit holds with white space past the record.
  write_text(entry / "pad.zoltshare", R"({"v":1,"text":"ok"})" + std::string(os_share::kMaxFile, ' '));
  EXPECT_EQ(read(entry / "pad.zoltshare"), std::nullopt);
}

TEST_F(HandoffFiles, NotAHandoff) {
  write_text(entry / "v2.zoltshare", R"({"v":2,"text":"a"})");
  write_text(entry / "notext.zoltshare", R"({"v":1})");
  write_text(entry / "broken.zoltshare", R"({"v":1,"text":"a")");
  write_text(entry / "shared.txt", R"({"v":1,"text":"a"})");
  write_text(entry / "shared.ZOLTSHARE", R"({"v":1,"text":"a"})");
  write_text(entry / ".zoltshare", R"({"v":1,"text":"a"})");
  fs::create_directories(entry / "folder.zoltshare");
  ::mkfifo((entry / "pipe.zoltshare").c_str(), 0600);
  for (const char* name :
       {"v2.zoltshare", "notext.zoltshare", "broken.zoltshare", "shared.txt", "shared.ZOLTSHARE",
        ".zoltshare", "folder.zoltshare", "pipe.zoltshare", "missing.zoltshare"})
    EXPECT_EQ(read(entry / name), std::nullopt) << name;
  EXPECT_EQ(os_share::read_handoff(entry / "v2.zoltshare", std::nullopt), std::nullopt);
}

TEST_F(HandoffFiles, OnlyInsideTheShareInFolder) {
  const std::string record = R"({"v":1,"text":"outside"})";
  write_text(tmp.path() / "shared.zoltshare", record);
  EXPECT_EQ(read(tmp.path() / "shared.zoltshare"), std::nullopt);
  // A name that climbs out and back in is refused without looking at the file system.
  write_text(entry / "shared.zoltshare", R"({"v":1,"text":"inside"})");
  EXPECT_EQ(read(entry / ".." / "0123456789abcdef" / "shared.zoltshare"), std::nullopt);
  EXPECT_EQ(read(share_in / ".." / "shared.zoltshare"), std::nullopt);
  // A sibling whose name starts like the folder is not inside it.
  fs::create_directories(tmp.path() / "share-in-x");
  write_text(tmp.path() / "share-in-x" / "shared.zoltshare", record);
  EXPECT_EQ(read(tmp.path() / "share-in-x" / "shared.zoltshare"), std::nullopt);
  // Inside, as given and through redundant separators.
  EXPECT_EQ(read(entry / "shared.zoltshare"), "inside");
  EXPECT_EQ(read(share_in.string() + "//0123456789abcdef/./shared.zoltshare"), "inside");
}

TEST_F(HandoffFiles, RelativePathsCountFromTheWorkingFolder) {
  write_text(entry / "shared.zoltshare", R"({"v":1,"text":"rel"})");
  auto before = fs::current_path();
  fs::current_path(share_in);
  auto got = read("0123456789abcdef/shared.zoltshare");
  fs::current_path(before);
  EXPECT_EQ(got, "rel");
}

TEST_F(HandoffFiles, SymbolicLinksAreNotFollowed) {
  const std::string record = R"({"v":1,"text":"linked"})";
  write_text(tmp.path() / "target.zoltshare", record);
  // The file itself is a link pointing out of the folder.
  fs::create_symlink(tmp.path() / "target.zoltshare", entry / "shared.zoltshare");
  EXPECT_EQ(read(entry / "shared.zoltshare"), std::nullopt);
  // Even a link to a hand-off inside the folder is refused.
  write_text(entry / "real.zoltshare", record);
  fs::create_symlink(entry / "real.zoltshare", entry / "alias.zoltshare");
  EXPECT_EQ(read(entry / "real.zoltshare"), "linked");
  EXPECT_EQ(read(entry / "alias.zoltshare"), std::nullopt);
  // An entry folder that is a link pointing out of the share-in folder.
  fs::create_directories(tmp.path() / "elsewhere");
  write_text(tmp.path() / "elsewhere" / "shared.zoltshare", record);
  fs::create_directory_symlink(tmp.path() / "elsewhere", share_in / "fedcba9876543210");
  EXPECT_EQ(read(share_in / "fedcba9876543210" / "shared.zoltshare"), std::nullopt);
  // A path outside reaching the folder through a link is outside by its names.
  fs::create_directory_symlink(entry, tmp.path() / "door");
  EXPECT_EQ(read(tmp.path() / "door" / "real.zoltshare"), std::nullopt);
}

TEST_F(HandoffFiles, ShareInFolderReachedThroughALinkStillWorks) {
  // The configured folder may itself sit behind a link (a moved profile folder): paths given in
  // either form are inside.
  fs::create_directory_symlink(share_in, tmp.path() / "alias-in");
  write_text(entry / "shared.zoltshare", R"({"v":1,"text":"ok"})");
  EXPECT_EQ(os_share::read_handoff(tmp.path() / "alias-in" / "0123456789abcdef" / "shared.zoltshare",
                                   tmp.path() / "alias-in"),
            "ok");
  EXPECT_EQ(os_share::read_handoff(entry / "shared.zoltshare", tmp.path() / "alias-in"), "ok");
}

TEST_F(HandoffFiles, IsInside) {
  const fs::path folders[] = {tmp.path() / "missing", share_in};
  EXPECT_TRUE(os_share::is_inside(entry / "a.png", folders));
  EXPECT_TRUE(os_share::is_inside(entry, folders));
  EXPECT_FALSE(os_share::is_inside(share_in, folders));
  EXPECT_FALSE(os_share::is_inside(tmp.path() / "a.png", folders));
  EXPECT_FALSE(os_share::is_inside(entry / ".." / ".." / "a.png", folders));
  EXPECT_FALSE(os_share::is_inside(entry / "a.png", {}));
}

TEST_F(HandoffFiles, ShareInFolderLocation) {
  EXPECT_EQ(os_share::share_in_dir(app_test::env_of({})), std::nullopt);
  EXPECT_EQ(os_share::share_in_dir(app_test::env_of({{"LOCALAPPDATA", "/l"}})),
            fs::path("/l") / app::kAppIdentifier / "share-in");
}

TEST_F(HandoffFiles, FailedWriteLeavesThePreviousFile) {
  ASSERT_TRUE(os_share::write_handoff(entry, "first"));

  // The file system refuses the bytes part way (file size limit): nothing of the new text is
  // visible and no temporary file is left.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = os_share::write_handoff(entry, std::string(5000, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "File too large");
  EXPECT_EQ(read(entry / "shared.zoltshare"), "first");
  EXPECT_FALSE(fs::exists(entry / "shared.zoltshare.tmp"));

  // A link planted at the temporary name is replaced, not written through.
  write_text(tmp.path() / "victim", "keep");
  fs::create_symlink(tmp.path() / "victim", entry / "shared.zoltshare.tmp");
  ASSERT_TRUE(os_share::write_handoff(entry, "second"));
  EXPECT_EQ(read_text(tmp.path() / "victim"), "keep");
  EXPECT_EQ(read(entry / "shared.zoltshare"), "second");

  // A missing folder: the system's text, nothing made.
  auto missing = os_share::write_handoff(tmp.path() / "gone", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}
