// The local attachment store: its place, lookups and flags, what keeps a file, deletion by id, the
// adoption of an uploaded file and trimming to the size limit.

#include "zolt_client/attachments/store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support.hpp"

namespace files_test {
namespace {

namespace att = zolt_client::attachments;
using zolt_client::Attachment;
using zolt_client::Error;
using zolt_client::Message;
using zolt_client::State;

std::string id_of(char c) {
  return std::string(64, c);
}

Message with_file(std::string id, std::string msg_id) {
  Message m;
  m.id = std::move(msg_id);
  m.att = Attachment{};
  m.att->id = std::move(id);
  return m;
}

class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    state.file = zolt_client::StateFile::create(dir.path(), crypto::Bytes(32, 1));
    store = att::attachments_dir(state);
    std::filesystem::create_directories(store);
  }
  // A file in the store with a size (sparse) and a modification time in seconds.
  void put(const std::string& name, std::uint64_t size, std::int64_t mtime) {
    const auto p = store / name;
    { std::ofstream(p, std::ios::binary); }
    ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(size)), 0);
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  bool has(const std::string& name) const { return std::filesystem::exists(store / name); }

  TempDir dir;
  State state;
  std::filesystem::path store;
};

TEST_F(Store, LivesBesideTheStateFile) {
  EXPECT_EQ(store, dir.path() / "attachments");
  State bare;
  EXPECT_EQ(att::attachments_dir(bare), std::filesystem::path(".") / "attachments");
}

TEST_F(Store, LookupAndMarkFollowTheFirstMessageWithTheId) {
  Message plain;
  plain.id = "m1";
  state.messages.set("c", {plain, with_file(id_of('a'), "m1"), with_file(id_of('b'), "m2")});
  EXPECT_EQ(att::find_attachment(state, "c", "m1").error(), Error::not_found());
  EXPECT_EQ(att::find_attachment(state, "c", "m2")->id, id_of('b'));
  EXPECT_EQ(att::find_attachment(state, "x", "m2").error(), Error::not_found());
  att::mark_downloaded(state, "c", "m2");
  att::mark_downloaded(state, "c", "m1");  // no attachment: nothing happens
  att::mark_downloaded(state, "c", "nope");
  EXPECT_TRUE(state.messages.list("c")[2].att->downloaded);
  EXPECT_FALSE(state.messages.list("c")[1].att->downloaded);
}

TEST_F(Store, InUseAndDeletionByIdOnly) {
  state.messages.set("c", {with_file(id_of('a'), "m1")});
  state.rich.saved["s"].message = with_file(id_of('b'), "m9");
  EXPECT_TRUE(att::attachment_in_use(state, id_of('a')));
  EXPECT_TRUE(att::attachment_in_use(state, id_of('b')));
  EXPECT_FALSE(att::attachment_in_use(state, id_of('c')));
  EXPECT_FALSE(att::attachment_in_use(state, id_of('A')));  // exact comparison

  // Only 64 hex digits name a file: nothing else in or outside the store can be reached.
  put(id_of('c'), 10, 1000);
  { std::ofstream(dir / "outside"); }
  const std::string refused[] = {id_of('c').substr(1), id_of('c') + "c", "../outside",
                                 std::string(61, 'c') + "/..", std::string(63, 'c') + "."};
  for (const auto& id : refused) att::delete_attachment_file(state, id);
  EXPECT_TRUE(has(id_of('c')));
  EXPECT_TRUE(std::filesystem::exists(dir / "outside"));
  att::delete_attachment_file(state, id_of('c'));
  EXPECT_FALSE(has(id_of('c')));
  att::delete_attachment_file(state, id_of('c'));  // already gone: ignored
  EXPECT_EQ(att::final_path(store, "../outside").error(), Error::security("not an attachment id"));
  EXPECT_EQ(*att::partial_path(store, id_of('F')), store / (".dl-" + id_of('F')));
}

TEST_F(Store, AnUploadedFileTakesTheBlobIdOnlyWhenTheIdIsOne) {
  put(".up-0123456789abcdef", 50, 1000);
  EXPECT_EQ(att::keep_uploaded(store, ".up-0123456789abcdef", "../../evil").error(),
            Error::protocol("bad blob id"));
  EXPECT_EQ(att::keep_uploaded(store, ".up-0123456789abcdef", id_of('A')).error(),
            Error::protocol("bad blob id"));
  EXPECT_FALSE(att::keep_uploaded(store, "../state.zolt", id_of('a')));
  EXPECT_TRUE(has(".up-0123456789abcdef"));
  ASSERT_TRUE(att::keep_uploaded(store, ".up-0123456789abcdef", id_of('a')));
  EXPECT_TRUE(has(id_of('a')));
  EXPECT_TRUE(att::keep_uploaded(store, ".up-0123456789abcdef", id_of('a')));  // gone already: fine
}

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

TEST_F(Store, TrimStopsAtTheLimitOldestFirst) {
  put(id_of('1'), kGiB, 100);
  put(id_of('2'), kGiB, 200);
  put(id_of('3'), kGiB, 300);
  {
    State copy;  // exactly 3 GiB: left alone
    copy.file = state.file;
    att::trim_attachments(copy);
    EXPECT_TRUE(has(id_of('1')) && has(id_of('2')) && has(id_of('3')));
  }
  put(id_of('4'), 1, 400);
  state.messages.set("c", {with_file(id_of('1'), "m1"), with_file(id_of('2'), "m2")});
  state.messages.set("d", {with_file(id_of('1'), "m3")});
  state.messages.update_if(
      {}, [](const Message&) { return true; }, [](Message& m) { m.att->downloaded = true; });
  att::trim_attachments(state);
  EXPECT_FALSE(has(id_of('1')));
  EXPECT_TRUE(has(id_of('2')) && has(id_of('3')) && has(id_of('4')));
  EXPECT_FALSE(state.messages.list("c")[0].att->downloaded);
  EXPECT_FALSE(state.messages.list("d")[0].att->downloaded);
  EXPECT_TRUE(state.messages.list("c")[1].att->downloaded);
}

TEST_F(Store, TrimOrderTiesAndWhatItPassesOver) {
  put("b-same-time-small", 10, 100);
  put("a-same-time-big", kGiB, 100);
  put("c-same-time-small", 10, 100);
  put(id_of('s'), 2 * kGiB, 50);             // kept by a saved item
  put(".dl-" + id_of('p'), 4 * kGiB, 1);     // partial download: neither counted nor deleted
  put(".up-0123456789abcdef", 4 * kGiB, 1);  // sealed outgoing file
  std::filesystem::create_directories(store / "sub");
  put("sub/" + id_of('z'), 4 * kGiB, 1);
  std::filesystem::create_symlink(store / id_of('s'), store / id_of('l'));
  state.rich.saved["x"].message = with_file(id_of('s'), "m");

  const auto listed = att::list_store(store);
  EXPECT_EQ(listed.size(), 4u);  // no folders, links or temporary names

  // 2 GiB + 1 GiB + 20 bytes: the smaller of equal times goes first, then by name, until at the limit.
  att::trim_attachments(state, 2 * kGiB + kGiB + 10);
  EXPECT_FALSE(has("b-same-time-small"));
  EXPECT_TRUE(has("c-same-time-small"));
  EXPECT_TRUE(has("a-same-time-big"));

  // Saved files alone above the limit: everything else goes, they stay.
  att::trim_attachments(state, kGiB);
  EXPECT_TRUE(has(id_of('s')));
  EXPECT_FALSE(has("a-same-time-big") || has("c-same-time-small"));
  EXPECT_TRUE(has(".dl-" + id_of('p')) && has(".up-0123456789abcdef") && has("sub/" + id_of('z')));
  EXPECT_TRUE(std::filesystem::is_symlink(store / id_of('l')));

  State missing;  // no store folder: nothing to do
  missing.file = zolt_client::StateFile::create(dir.path() / "none", crypto::Bytes(32, 1));
  att::trim_attachments(missing);
}

}  // namespace
}  // namespace files_test
