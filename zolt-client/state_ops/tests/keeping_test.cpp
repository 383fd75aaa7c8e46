// Saved messages, the expiry sweep, forgetting read marks, and the member-list helpers.

#include "zolt_client/state_ops/keeping.hpp"

#include <fstream>

#include "fixture.hpp"
#include "zolt_client/attachments/store.hpp"

namespace ops_test {
namespace {

// Exercises message saving, the expiry sweep, read-mark removal and member-list helpers on an
// in-memory state with real files on disk. A test usually builds a conversation, adds messages
// made by with_file or msg, moves the clock with set_now, then runs the sweep or an unsave. The
// recurring question is whether an attachment still has a holder, because a stored message and a
// saved copy both keep its file. Steps inside a test build on the state left by the steps before,
// so their order matters.
class Keeping : public OpsTest {
 protected:
  Keeping() { fs::create_directories(store); }
  // The file is written to disk, but the message is not yet in the state; the caller has to add it
  // before the state counts it as a holder of the file.
  Message with_file(std::string id, const std::string& file, bool owner) {
    auto m = msg(std::move(id));
    m.att = Attachment{};
    m.att->id = file;
    m.att->owner = owner;
    std::ofstream(store / file) << "sealed";
    return m;
  }
  bool on_disk(const std::string& file) { return fs::exists(store / file); }
  // Members are initialized after the base class and before the constructor body, so state exists
  // when this path is computed and the path is ready when the body creates the directory.
  fs::path store = attachments::attachments_dir(state);
  const std::string file_a = std::string(64, 'a'), file_b = std::string(64, 'b');
};

TEST_F(Keeping, SaveAndUnsave) {
  conv("c1").title = "Team lunch";
  auto m = with_file("m1", file_a, false);
  m.ttl = 60;
  m.expires_ms = kNow + 60000;
  add("c1", m);
  // The empty sender together with a filled system field makes this a system line, which saving
  // refuses with its own message instead of not_found.
  auto line = msg("l1", "");
  line.system = "bob@home.test joined";
  add("c1", line);

  EXPECT_EQ(save_message(state, "c1", "nope").error(), Error::not_found());
  EXPECT_EQ(save_message(state, "c9", "m1").error(), Error::not_found());
  EXPECT_EQ(save_message(state, "c1", "l1").error().to_string(), "system lines cannot be saved");

  ASSERT_TRUE(save_message(state, "c1", "m1"));
  // Saving m1 a second time replaces the entry under its id: still one entry, but with the new
  // time and the new title.
  state.conversations["c1"].title = "Renamed";
  set_now(kNow + 5);
  auto again = save_message(state, "c1", "m1");
  ASSERT_TRUE(again);
  ASSERT_EQ(state.rich.saved.size(), 1u);
  EXPECT_EQ(state.rich.saved["m1"].saved_at, kNow + 5);
  EXPECT_EQ(state.rich.saved["m1"].title, "Renamed");
  EXPECT_EQ(state.rich.saved["m1"].message.att->id, file_a);
  // The title was copied when the message was saved, so a later rename does not reach the saved
  // entry.
  state.conversations["c1"].title = "Later name";
  EXPECT_EQ(state.rich.saved["m1"].title, "Renamed");

  // The message still shows the file: unsaving keeps it.
  EXPECT_TRUE(unsave_message(state, "m1"));
  EXPECT_TRUE(on_disk(file_a));
  EXPECT_FALSE(unsave_message(state, "m1"));

  // Saved, then expired, then unsaved: the file goes with the last copy.
  ASSERT_TRUE(save_message(state, "c1", "m1"));
  // Exactly the expires_ms set above, so the sweep takes the message out and leaves the saved copy
  // as the last holder of the file.
  set_now(kNow + 60000);
  expire_messages(state);
  EXPECT_TRUE(on_disk(file_a));  // the saved copy keeps it through the sweep
  EXPECT_TRUE(unsave_message(state, "m1"));
  EXPECT_FALSE(on_disk(file_a));
}

TEST_F(Keeping, SharedFileOfTwoSavedCopies) {
  conv("c1");
  add("c1", with_file("m1", file_a, false));
  add("c1", with_file("m2", file_a, false));
  ASSERT_TRUE(save_message(state, "c1", "m1"));
  ASSERT_TRUE(save_message(state, "c1", "m2"));
  // Clearing the list directly bypasses the sweep, so the files stay and the two saved copies are
  // the remaining holders. The first unsave must then notice that m2 still names the same file.
  state.messages.clear();
  EXPECT_TRUE(unsave_message(state, "m1"));
  EXPECT_TRUE(on_disk(file_a));
  EXPECT_TRUE(unsave_message(state, "m2"));
  EXPECT_FALSE(on_disk(file_a));
}

TEST_F(Keeping, ExpiryBoundaries) {
  // The ttl counts seconds and ts milliseconds: 1000 with a ttl of 5 ends at 1000 + 5 * 1000 =
  // 6000, and a message is gone once now equals that time. A set expires_ms replaces this sum,
  // whether it lies later (9000 against 6000) or earlier. In the last row kMax - 10 + 1000 would
  // wrap round to 989, which looks long past, so the message has to stay.
  auto at = [&](std::uint64_t ts, std::optional<std::uint64_t> ttl, std::optional<std::uint64_t> expires) {
    Message m = msg("x");
    m.ts = ts;
    m.ttl = ttl;
    m.expires_ms = expires;
    return m;
  };
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    Message m;
    std::uint64_t now;
    bool gone;
  };
  const Case cases[] = {
      {"ttl, one before", at(1000, 5, std::nullopt), 5999, false},
      {"ttl, at the time", at(1000, 5, std::nullopt), 6000, true},
      {"expires_ms alone decides", at(1000, 5, 9000), 8999, false},
      {"expires_ms reached", at(1000, 999999, 9000), 9000, true},
      {"no timer", at(0, std::nullopt, std::nullopt), kMax, false},
      {"sum beyond the range", at(kMax - 10, 1, std::nullopt), kMax, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh state per case keeps the event count tied to a single message.
    State s;
    s.messages.append("c", c.m);
    set_now(c.now);
    auto events = expire_messages(s);
    EXPECT_EQ(s.messages.list("c").empty(), c.gone);
    EXPECT_EQ(events.size(), c.gone ? 1u : 0u);
  }
}

TEST_F(Keeping, SweepEventsQuotesAndFiles) {
  auto timed = [&](Message m) {
    m.expires_ms = kNow;
    return m;
  };
  // c2 is filled before c1, yet the event for c1 is expected first, so event order does not follow
  // insertion.
  add("c2", timed(msg("b1")));
  add("c1", timed(msg("a1")));
  add("c1", msg("keep"));
  add("c1", timed(with_file("a2", file_a, true)));
  add("c1", timed(with_file("a3", file_a, true)));
  add("c1", timed(with_file("a4", file_b, false)));
  // The reply quotes a1, which expires. Its id and author stay in the quote, but the quoted text
  // must go too, or the expired words would live on in the reply.
  auto reply = msg("r");
  reply.reply = ReplyRef{"a1", "bob@home.test", "quoted"};
  add("c1", reply);
  add("c3", msg("other"));

  auto events = expire_messages(state);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<ClientEvent::Expired>(events[0].value),
            (ClientEvent::Expired{"c1", {"a1", "a2", "a3", "a4"}}));
  EXPECT_EQ(std::get<ClientEvent::Expired>(events[1].value), (ClientEvent::Expired{"c2", {"b1"}}));
  EXPECT_EQ(state.messages.list("c1").size(), 2u);
  EXPECT_EQ(state.messages.find("c1", "r")->reply, (ReplyRef{"a1", "bob@home.test", ""}));
  EXPECT_EQ(state.rich.blob_deletes, std::vector<std::string>{file_a});  // once, and only this device's
  EXPECT_FALSE(on_disk(file_a));
  EXPECT_FALSE(on_disk(file_b));
  EXPECT_TRUE(expire_messages(state).empty());  // a second run at the same time removes nothing
}

TEST_F(Keeping, ReadMarks) {
  for (const char* c : {"c1", "c2", "c3"}) {
    auto m = msg("m", std::string(kMyDevice));
    m.read_by["bob@home.test"] = 5;
    add(c, m);
  }
  auto& settings = state.rich.receipts.settings;
  // With the global switch off, c1 keeps its marks through its own setting, while c2 and c3 lose
  // theirs. Passing nullopt covers the whole state.
  settings.read = false;
  settings.conversations["c1"].read = true;
  settings.conversations["c2"].delivered = true;  // read unset: follows the global switch
  forget_read_marks(state, std::nullopt);
  EXPECT_EQ(state.messages.find("c1", "m")->read_by.size(), 1u);
  EXPECT_TRUE(state.messages.find("c2", "m")->read_by.empty());
  EXPECT_TRUE(state.messages.find("c3", "m")->read_by.empty());

  settings.read = true;
  settings.conversations["c1"].read = false;
  // c3 gets a mark again so that the next call can show it surviving: naming a conversation does
  // not clear it while reading is shared there.
  state.messages.update("c3", "m", [](Message& m) { m.read_by["x@home.test"] = 1; });
  forget_read_marks(state, std::string_view("c3"));
  EXPECT_EQ(state.messages.find("c3", "m")->read_by.size(), 1u);
  forget_read_marks(state, std::string_view("c1"));
  EXPECT_TRUE(state.messages.find("c1", "m")->read_by.empty());
  forget_read_marks(state, std::string_view("none"));  // nothing stored: nothing happens
}

TEST_F(OpsTest, DeviceLists) {
  // The comparison is on the full device identity, so the desk device of the same account stays in
  // the list.
  EXPECT_EQ(drop_own_device(state, {"me@home.test/desk", std::string(kMyDevice), "bob@home.test/phone"}),
            (std::vector<std::string>{"me@home.test/desk", "bob@home.test/phone"}));
  Contact c{"bob@home.test", {}, true};
  // The third field of the pinned device is what counts: one device with a value there is enough
  // to flag the contact.
  c.devices["bob@home.test/a"] = PinnedDevice{"k", 1, std::nullopt};
  EXPECT_FALSE(key_changed(c));
  c.devices["bob@home.test/b"] = PinnedDevice{"k", 1, std::string("new")};
  EXPECT_TRUE(key_changed(c));
}

TEST_F(OpsTest, RespondingDevice) {
  LogState rules;
  rules.roles["admin@home.test"] = TeamRole::admin;
  const std::vector<std::string> members = {"member@home.test/z", "member@home.test/a", "admin@home.test/x"};
  struct Case {
    std::string me, actor;
    bool responds;
  };
  // The actor's own devices are passed over. With the admin acting, the choice falls between the
  // two member devices, and /a wins by sort order although /z is listed first.
  const Case cases[] = {
      {"admin@home.test/x", "third@home.test", true},
      {"member@home.test/a", "third@home.test", false},
      {"member@home.test/a", "admin@home.test", true},
      {"member@home.test/z", "admin@home.test", false},
  };
  for (const auto& c : cases) {
    state.device_id = c.me;
    EXPECT_EQ(zolt_client::state_ops::is_responding_device(state, members, c.actor, rules), c.responds)
        << c.me << " " << c.actor;
  }
  state.device_id = "admin@home.test/x";
  // The sole device belongs to the actor, so nobody is left to respond.
  EXPECT_FALSE(
      zolt_client::state_ops::is_responding_device(state, {"admin@home.test/x"}, "admin@home.test", rules));
  // An identity that does not parse stays in, ranked as a member ("!" sorts before letters).
  state.device_id = "member@home.test/q";
  EXPECT_FALSE(zolt_client::state_ops::is_responding_device(state, {"!!", "member@home.test/q"},
                                                            "admin@home.test", rules));
}

}  // namespace
}  // namespace ops_test
