// A save commits only what changed: the messages the accessor names, nothing else of the history.
// Every row a save writes gets its columns again, so a mark planted in the rows' `ts` stays on
// every row the save left alone.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "../../tests/support/counted_steps.hpp"
#include "crypto/crypto.hpp"
#include "signed_in.hpp"
#include "zolt_client/engine/mls_core.hpp"
#include "zolt_client/state/database.hpp"
#include "zolt_client/state/reads.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_testing/temp_dir.hpp"

namespace zolt_client {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kPlanted = -7;

using state_test::engine;
using state_test::message;

class SaveRows : public state_test::SignedIn {
 protected:
  SaveRows() : SignedIn("zolt-saverows") {}
  void SetUp() override {
    sign_in();
    if (HasFatalFailure()) return;
    for (int i = 0; i < 30; ++i) {
      Message m = message("m" + std::to_string(i), 1'700'000'000'000 + static_cast<std::uint64_t>(i));
      if (i % 10 == 0) m.expires_ms = 1'750'000'000'000;
      st_.messages.append(i % 2 ? "c1" : "c2", m);
    }
    st_.messages.make_list("c0-empty");
  }

  void plant() {
    auto c = side();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->exec("UPDATE messages SET ts = " + std::to_string(kPlanted)));
  }
  // "conv/id" of every row, and of the rows a save wrote since the mark was planted.
  struct Rows {
    std::set<std::string> all, written;
    std::set<std::string> lists;
  };
  Rows rows() {
    Rows out;
    auto c = side();
    if (!c) return out;
    {
      auto st = c->prepare("SELECT conv, id, ts FROM messages");
      EXPECT_TRUE(st.has_value());
      while (st->step().value_or(false)) {
        const std::string key = std::string(st->text(0)) + "/" + std::string(st->text(1));
        out.all.insert(key);
        if (st->int64(2) != kPlanted) out.written.insert(key);
      }
    }
    auto lists = c->prepare("SELECT conv FROM message_lists");
    EXPECT_TRUE(lists.has_value());
    while (lists->step().value_or(false)) out.lists.insert(std::string(lists->text(0)));
    return out;
  }
  std::optional<State> restored() {
    auto back = restore_saved_state(StateFile::create(dir_, vault_), engine());
    EXPECT_TRUE(back.has_value()) << back.error().to_string();
    if (!back || !*back) return std::nullopt;
    return std::move(**back);
  }
};

TEST_F(SaveRows, EachChangeWritesOnlyTheRowsItNames) {
  struct Case {
    const char* name;
    std::function<void(Messages&)> change;
    std::set<std::string> written;  // rows the save writes
    std::set<std::string> gone;     // rows the save removes
    std::set<std::string> lists;    // the lists afterwards
  };
  const std::set<std::string> lists = {"c0-empty", "c1", "c2"};
  const std::vector<Case> cases = {
      {"nothing", [](Messages&) {}, {}, {}, lists},
      {"append",
       [](Messages& ms) { ms.append("c1", message("n1", 1'800'000'000'000)); },
       {"c1/n1"},
       {},
       lists},
      {"update by id",
       [](Messages& ms) { ms.update("c2", "m4", [](Message& m) { m.body = "edited"; }); },
       {"c2/m4"},
       {},
       lists},
      {"update ids",
       [](Messages& ms) {
         ms.update_ids("c1", {"m1", "m7"}, [](Message& m) { m.reactions["carol@home.test"] = {"+", 1}; });
       },
       {"c1/m1", "c1/m7"},
       {},
       lists},
      {"remove", [](Messages& ms) { ms.remove("c1", "m5"); }, {}, {"c1/m5"}, lists},
      {"expiry",
       [](Messages& ms) { ms.take_expired(1'760'000'000'000); },
       {},
       {"c2/m0", "c2/m10", "c2/m20"},
       lists},
      {"remove list", [](Messages& ms) { ms.remove_list("c0-empty"); }, {}, {}, {"c1", "c2"}},
      {"make list", [](Messages& ms) { ms.make_list("c3"); }, {}, {}, {"c0-empty", "c1", "c2", "c3"}},
      {"append then remove",
       [](Messages& ms) {
         ms.append("c2", message("n2", 1'800'000'000'000));
         ms.update("c2", "m2", [](Message& m) { m.read = true; });
         ms.remove("c2", "n2");
       },
       {"c2/m2"},
       {},
       lists},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(dir_, ec);
    fs::create_directories(dir_);
    State st = st_;
    st.file = StateFile::create(dir_, vault_);
    ASSERT_TRUE(st.save());
    const Rows before = rows();
    EXPECT_EQ(before.all.size(), 30u);
    plant();
    c.change(st.messages);
    ASSERT_TRUE(st.save());
    const Rows after = rows();
    EXPECT_EQ(after.written, c.written);
    std::set<std::string> expected = before.all;
    for (const auto& g : c.gone) expected.erase(g);
    expected.insert(c.written.begin(), c.written.end());
    EXPECT_EQ(after.all, expected);
    EXPECT_EQ(after.lists, c.lists);
    // What a restart reads is what the live state holds.
    auto back = restored();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->messages, st.messages);
  }
}

TEST_F(SaveRows, ARestoredStateSavesOnlyWhatChangesAndAppendsAfterItsLastMessage) {
  ASSERT_TRUE(st_.save());
  auto back = restored();
  ASSERT_TRUE(back);
  plant();
  back->messages.append("c1", message("n1", 1'800'000'000'000));
  back->messages.update("c2", "m0", [](Message& m) { m.body = "edited"; });
  ASSERT_TRUE(back->save());
  EXPECT_EQ(rows().written, (std::set<std::string>{"c1/n1", "c2/m0"}));
  auto again = restored();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->messages, back->messages);
  EXPECT_EQ(again->messages.last("c1")->id, "n1");
}

TEST_F(SaveRows, AStateFileIsMovedInAtRestoreAndThenSavedRowByRow) {
  auto plain = st_.plaintext();
  ASSERT_TRUE(plain);
  ASSERT_TRUE(seal_state_file(*st_.file, *plain));
  auto back = restored();
  ASSERT_TRUE(back);
  EXPECT_FALSE(state_file_exists(dir_));
  EXPECT_TRUE(state_stored(dir_));
  EXPECT_EQ(back->messages, st_.messages);
  plant();
  back->messages.append("c2", message("n2", 1'800'000'000'000));
  ASSERT_TRUE(back->save());
  EXPECT_EQ(rows().written, (std::set<std::string>{"c2/n2"}));
  EXPECT_EQ(restored()->messages, back->messages);
}

TEST_F(SaveRows, AStateNotReadFromTheLastCommitIsWrittenWhole) {
  ASSERT_TRUE(st_.save());
  // A copy that saves first: the other's changes are no longer relative to what is stored.
  State other = st_;
  other.messages.remove("c1", "m1");
  ASSERT_TRUE(other.save());
  st_.messages.append("c1", message("n1", 1'800'000'000'000));
  ASSERT_TRUE(st_.save());
  auto back = restored();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->messages, st_.messages);
  EXPECT_TRUE(back->messages.contains("c1", "m1"));
}

TEST_F(SaveRows, AFailedSaveKeepsItsChangesForTheNext) {
  ASSERT_TRUE(st_.save());
  st_.file->fail_saves(true);
  st_.messages.append("c1", message("n1", 1'800'000'000'000));
  st_.messages.remove("c2", "m2");
  ASSERT_FALSE(st_.save());
  EXPECT_EQ(restored()->messages.count("c1"), 15u);
  st_.file->fail_saves(false);
  ASSERT_TRUE(st_.save());
  auto back = restored();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->messages, st_.messages);
}

// A history merged in (a linked device's import) keeps the places of the held messages: only the
// new rows are written, in the merged order; when the order moves a held message or there is no
// room left between two neighbours, the list is numbered again and written whole.
TEST_F(SaveRows, AMergedHistoryWritesOnlyItsNewRowsInTheirOrder) {
  auto by_time = [](const Message& a, const Message& b) { return a.ts < b.ts; };
  Messages ms;
  ms.set("c", {message("h10", 10), message("h20", 20), message("h30", 30)});
  st_.messages = ms;
  ASSERT_TRUE(st_.save());
  plant();
  st_.messages.merge(
      "c", {message("n15", 15), message("n25", 25), message("n5", 5), message("n35", 35), message("n20", 20)},
      by_time);
  std::vector<std::string> order;
  st_.messages.for_each("c", [&](const Message& m) { order.push_back(m.id); });
  EXPECT_EQ(order, (std::vector<std::string>{"n5", "h10", "n15", "n20", "h20", "n25", "h30", "n35"}));
  ASSERT_TRUE(st_.save());
  EXPECT_EQ(rows().written, (std::set<std::string>{"c/n5", "c/n15", "c/n20", "c/n25", "c/n35"}));
  EXPECT_EQ(restored()->messages, st_.messages);

  // Again and again between the same two neighbours, until there is no room: the order holds.
  for (int i = 0; i < 20; ++i) {
    st_.messages.merge("c", {message("x" + std::to_string(i), 11)}, by_time);
    ASSERT_TRUE(st_.save());
    ASSERT_EQ(restored()->messages, st_.messages) << i;
  }
  // A merge that moves a held message (it was out of time order): numbered again, the same order
  // stored.
  st_.messages.append("c", message("late", 1));
  ASSERT_TRUE(st_.save());
  st_.messages.merge("c", {message("n2", 2)}, by_time);
  EXPECT_EQ(st_.messages.find_if("c", [](const Message&) { return true; })->id, "late");
  ASSERT_TRUE(st_.save());
  EXPECT_EQ(restored()->messages, st_.messages);
}

// The readers' view of the last commit: the small members without the history, one
// conversation's rows by its index, the whole history streamed row by row.
TEST_F(SaveRows, TheCommittedViewReadsTheLastCommitFromAReader) {
  SharedState shared;
  shared.state = st_;
  State& st = shared.state;
  const CommittedView& view = shared.committed;
  auto streamed = [&] {
    Message::Map out;
    EXPECT_TRUE(view.for_each([&](const std::string& c, const Message& m) { out[c].push_back(m); }));
    return out;
  };
  auto held = [&] {
    Message::Map out = st.messages.all();
    std::erase_if(out, [](const auto& list) { return list.second.empty(); });
    return out;
  };
  EXPECT_FALSE(view.read());
  EXPECT_FALSE(view.read_list("c1"));
  EXPECT_FALSE(view.for_each([](const std::string&, const Message&) {}));
  auto record = [&](std::string_view name) -> std::optional<std::string> {
    auto got = view.read()->state.mls->client_record(name);
    if (!got) return std::nullopt;
    return std::string(got->begin(), got->end());
  };
  const std::string_view one = "first record", two = "second record";
  ASSERT_TRUE(st.mls->put_client_record(
      "kept.one", crypto::ByteView(reinterpret_cast<const std::uint8_t*>(one.data()), one.size())));
  st.conversations["c1"].title = "first";
  ASSERT_TRUE(st.save());
  auto small = view.read();
  ASSERT_TRUE(small);
  EXPECT_EQ(small->state.conversations.at("c1").title, "first");
  // Of the engine, the client records as committed, and its key.
  EXPECT_EQ(record("kept.one"), "first record");
  EXPECT_EQ(record("kept.two"), std::nullopt);
  EXPECT_EQ(small->state.mls->signature_public_key(), st.mls->signature_public_key());
  EXPECT_FALSE(small->state.mls->key_package());
  EXPECT_EQ(small->state.messages.lists(), (std::vector<std::string>{"c0-empty", "c1", "c2"}));
  EXPECT_EQ(small->state.messages.total(), 0u);
  EXPECT_EQ(view.read_list("c1"), st.messages.list("c1"));
  EXPECT_EQ(view.read_list("c0-empty"), Message::List{});
  EXPECT_FALSE(view.read_list("c9"));
  EXPECT_EQ(streamed(), held());

  // A change the live state has not saved is not seen; once saved, it is.
  st.conversations["c1"].title = "second";
  st.messages.append("c1", message("n1", 1'800'000'000'000));
  ASSERT_TRUE(st.mls->put_client_record(
      "kept.two", crypto::ByteView(reinterpret_cast<const std::uint8_t*>(two.data()), two.size())));
  EXPECT_EQ(view.read()->state.conversations.at("c1").title, "first");
  EXPECT_EQ(view.read_list("c1")->size(), 15u);
  EXPECT_EQ(record("kept.two"), std::nullopt);
  ASSERT_TRUE(st.save());
  EXPECT_EQ(view.read()->state.conversations.at("c1").title, "second");
  EXPECT_EQ(record("kept.two"), "second record");
  EXPECT_EQ(view.read_list("c1"), st.messages.list("c1"));
  EXPECT_EQ(streamed(), held());

  // Removed with the state: nothing is read any more.
  ASSERT_TRUE(remove_state_file(*st.file));
  EXPECT_FALSE(view.read());
  EXPECT_FALSE(view.read_list("c1"));
}

// The readers' view of the small members steps through none of the history's rows: what its read
// runs on the database stays the same with a hundred times the messages.
TEST_F(SaveRows, TheSmallMembersAreReadWithoutTheHistory) {
  auto work = [&](int more) -> std::int64_t {
    for (int i = 0; i < more; ++i)
      st_.messages.append(i % 2 ? "c1" : "c2", message("x" + std::to_string(i), 1'710'000'000'000 + i));
    EXPECT_TRUE(st_.save());
    auto c = side();
    if (!c) return -1;
    return zolt_testing::steps_during(c->handle(),
                                      [&] { EXPECT_TRUE(read_state_plaintext(*c, false).has_value()); });
  };
  const std::int64_t few = work(0);  // the fixture's 30
  const std::int64_t many = work(3000);
  ASSERT_GT(few, 0);
  EXPECT_LT(many, few + few / 4) << "with 30 messages " << few << ", with 3,030 " << many;
}

// What the activity reads by its index, the messages that can hold one of its items and a chat's
// newest read message, stays the same with a hundred times the other messages.
TEST_F(SaveRows, TheActivityReadsNoneOfTheOtherMessages) {
  Message mention = message("mention", 1'720'000'000'000);
  mention.mentions_me = true;
  Message reacted = message("reacted", 1'720'000'000'001);
  reacted.mine = true;
  reacted.reactions["bob@home.test"] = {"👍", 1'720'000'000'002};
  Message read = message("read", 1'720'000'000'003);
  read.read = true;
  for (const Message& m : {mention, reacted, read}) st_.messages.append("c1", m);
  auto work = [&](int more) -> std::int64_t {
    for (int i = 0; i < more; ++i)
      st_.messages.append("c1", message("x" + std::to_string(i), 1'730'000'000'000 + i));
    EXPECT_TRUE(st_.save());
    auto c = side();
    if (!c) return -1;
    std::vector<std::string> seen;
    std::expected<std::optional<std::uint64_t>, Error> newest;
    const std::int64_t ops = zolt_testing::steps_during(c->handle(), [&] {
      EXPECT_TRUE(
          for_each_activity(*c, [&](const std::string&, std::int64_t, std::uint64_t, const Message& m) {
            seen.push_back(m.id);
            return true;
          }));
      newest = newest_read_time(*c, "c1", [](const std::string&, const Message&) { return true; });
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"reacted", "mention"}));
    EXPECT_TRUE(newest.has_value());
    EXPECT_EQ(newest.value_or(std::nullopt), std::optional<std::uint64_t>(1'720'000'000'003));
    return ops;
  };
  const std::int64_t few = work(0);
  const std::int64_t many = work(3000);
  ASSERT_GT(few, 0);
  EXPECT_LT(many, few + few / 4) << "with 33 messages " << few << ", with 3,033 " << many;
}

// A commit of messages alone keeps the view of the small members the readers hold; a commit that
// changes one of them, or a client record, is read anew.
TEST_F(SaveRows, TheCommittedViewIsParsedAgainOnlyWhenTheSmallMembersChange) {
  SharedState shared;
  shared.state = st_;
  State& st = shared.state;
  ASSERT_TRUE(st.save());
  auto first = shared.committed.read();
  ASSERT_TRUE(first);
  st.messages.append("c1", message("n1", 1'800'000'000'000));
  ASSERT_TRUE(st.save());
  EXPECT_EQ(shared.committed.read(), first);
  EXPECT_EQ(shared.committed.read_list("c1")->back().id, "n1");
  st.conversations["c1"].title = "renamed";
  ASSERT_TRUE(st.save());
  auto renamed = shared.committed.read();
  ASSERT_TRUE(renamed);
  EXPECT_NE(renamed, first);
  EXPECT_EQ(renamed->state.conversations.at("c1").title, "renamed");
  const std::string_view value = "a record";
  ASSERT_TRUE(st.mls->put_client_record(
      "kept.three", crypto::ByteView(reinterpret_cast<const std::uint8_t*>(value.data()), value.size())));
  ASSERT_TRUE(st.save());
  auto recorded = shared.committed.read();
  ASSERT_TRUE(recorded);
  EXPECT_NE(recorded, renamed);
  EXPECT_TRUE(recorded->state.mls->client_record("kept.three"));
}

// A state restored from its database is read by the readers before its first save.
TEST_F(SaveRows, ARestoredStateIsReadBeforeItsFirstSave) {
  st_.conversations["c1"].title = "kept";
  ASSERT_TRUE(st_.save());
  auto back = restored();
  ASSERT_TRUE(back);
  SharedState shared;
  shared.state = std::move(*back);
  EXPECT_FALSE(shared.committed.read());
  publish_committed(shared.state);
  auto small = shared.committed.read();
  ASSERT_TRUE(small);
  EXPECT_EQ(small->state.conversations.at("c1").title, "kept");
  EXPECT_EQ(shared.committed.read_list("c1"), st_.messages.list("c1"));
}

}  // namespace
}  // namespace zolt_client
