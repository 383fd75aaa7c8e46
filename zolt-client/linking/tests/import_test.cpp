// The history bundle folded into a device's state: added where only the bundle holds an entry,
// kept by the later change where both do, refused whole when it names a file it may not.

#include "zolt_client/linking/import.hpp"

#include <gtest/gtest.h>

#include "zolt_client/state/state.hpp"

namespace {

using zolt_client::Bundle;
using zolt_client::ConversationInfo;
using zolt_client::ConvKind;
using zolt_client::Message;
using zolt_client::State;
using zolt_client::linking::import_bundle;
using zolt_client::linking::Imported;
using zolt_client::linking::Origin;

// Each test makes a small device state with device(), fills a Bundle by hand, folds it in through
// import_bundle and checks what the state then holds. import_ok serves the accepted bundles and
// hands back two counts, conversations first and messages second. The refusal test calls
// import_bundle itself, because it needs the error. Together the tests fix which side wins for
// each kind of record: by id for messages, by change time for titles, timers, settings and
// pictures, and by what is already held for contacts.
const std::string kConv(32, 'c');
const std::string kOther(32, 'd');

Message msg(std::string id, std::uint64_t ts, std::string from = "me@zolt.test/phone") {
  Message m;
  m.id = std::move(id);
  m.ts = ts;
  m.from = std::move(from);
  // Reads m.id, not id, which was moved from above.
  m.body = "text " + m.id;
  return m;
}

State device() {
  State s;
  s.device_id = "me@zolt.test/laptop";
  return s;
}

// The bundle is taken by value, so a caller can import the same one again. r.error() is evaluated
// only when the expectation fails. The test then goes on with zero counts, since EXPECT_TRUE does
// not end it.
Imported import_ok(State& s, Bundle b, Origin origin = Origin::own_device) {
  auto r = import_bundle(s, std::move(b), origin);
  EXPECT_TRUE(r) << r.error().to_string();
  return r.value_or(Imported{});
}

TEST(BundleImport, AnEmptyBundleChangesNothing) {
  State s = device();
  s.conversations[kConv].title = "kept";
  s.messages.set(kConv, {msg("a", 1)});
  const auto conversations = s.conversations;
  const auto messages = s.messages;
  EXPECT_EQ(import_ok(s, Bundle{}), (Imported{0, 0}));
  EXPECT_EQ(s.conversations, conversations);
  EXPECT_EQ(s.messages, messages);
}

TEST(BundleImport, MessagesAreAddedOnceInTimeOrderWithTheirOwnership) {
  State s = device();
  s.messages.set(kConv, {msg("late", 30), msg("held", 20, "bob@zolt.test/pc")});  // not in order
  s.messages.rewrite(kConv, [](auto& list) { list[1].mine = true; });  // a stored copy keeps its own mark
  Bundle b;
  Message mine_elsewhere = msg("new1", 20, "me@zolt.test/phone");
  Message theirs = msg("new2", 10, "bob@zolt.test/pc");
  theirs.mine = true;  // whatever the bundle says
  Message not_an_identity = msg("new3", 40, "garbage");
  b.messages[kConv] = {mine_elsewhere, msg("held", 20, "x@zolt.test/y"), theirs, not_an_identity};
  b.messages[kOther] = {msg("orphan", 5)};  // no conversation record: still stored
  const Bundle again = b;

  // Four are added: new1, new2 and new3 in kConv, and orphan in kOther. The bundle's "held" has
  // the id of a stored message and is not counted.
  EXPECT_EQ(import_ok(s, b), (Imported{0, 4}));
  const auto list = s.messages.list(kConv);
  std::vector<std::string> ids;
  for (const auto& m : list) ids.push_back(m.id);
  // equal times: the imported one first
  EXPECT_EQ(ids, (std::vector<std::string>{"new2", "new1", "held", "late", "new3"}));
  // new2 comes from bob, so the mark set in the bundle is dropped.
  EXPECT_FALSE(list[0].mine);
  // new1 was sent from the phone, but its account is this device's account, so it becomes own.
  EXPECT_TRUE(list[1].mine);
  EXPECT_TRUE(list[2].mine);
  EXPECT_EQ(list[2].from, "bob@zolt.test/pc");
  // A sender that is no device identity cannot match this account, so new3 is not own.
  EXPECT_FALSE(list[4].mine);
  EXPECT_EQ(s.messages.list(kOther).size(), 1u);

  const auto after_first = s.messages;
  // By now every id in the bundle is stored, so a second import must count nothing and leave the
  // lists as they are.
  EXPECT_EQ(import_ok(s, again), (Imported{0, 0}));
  EXPECT_EQ(s.messages, after_first);
}

TEST(BundleImport, NewAndHeldConversations) {
  State s = device();
  // This reference is read again after the import has added two more conversations, so the test
  // relies on the map keeping references to its entries valid.
  ConversationInfo& held = s.conversations[kConv];
  held.title = "here";
  held.members = {"a@zolt.test", "me@zolt.test"};
  held.active = true;
  held.unread = 4;
  held.alert = "keys changed";
  held.created = 100;
  Bundle b;
  ConversationInfo there;
  there.title = "there";
  there.created = 50;  // older, still taken
  there.ttl = 60;
  there.unread = 9;
  there.active = false;
  b.conversations[kConv] = there;
  ConversationInfo fresh;
  fresh.kind = ConvKind::direct;
  fresh.members = {"a@zolt.test", "b@zolt.test", "me@zolt.test"};
  fresh.unread = 7;
  fresh.mentions = 2;
  fresh.alert = "x";
  fresh.tree_ts = 9;
  fresh.active = true;  // this device holds no such group
  b.conversations[kOther] = fresh;
  b.conversations["abc"] = fresh;  // odd length: inactive as well

  // One held record merged and two new ones stored.
  EXPECT_EQ(import_ok(s, b).conversations, 3u);
  // Neither side has a change time for the title, and in that case the bundle's title is taken.
  EXPECT_EQ(held.title, "there");
  EXPECT_EQ(held.created, 50u);
  EXPECT_EQ(held.ttl, std::optional<std::uint64_t>(60));
  // The bundle's record lists no members, yet the held list survives.
  EXPECT_EQ(held.members, (std::vector<std::string>{"a@zolt.test", "me@zolt.test"}));
  // Whether the group is active, the unread count and the alert belong to this device, so the
  // bundle's false and 9 are not taken.
  EXPECT_TRUE(held.active);
  EXPECT_EQ(held.unread, 4u);
  EXPECT_EQ(held.alert, "keys changed");
  // A conversation new to this device starts inactive, with its counters, alert and tree time
  // cleared, whatever the bundle carried.
  for (const auto& id : {kOther, std::string("abc")}) {
    const ConversationInfo& c = s.conversations.at(id);
    EXPECT_FALSE(c.active) << id;
    EXPECT_EQ(c.unread, 0u);
    EXPECT_EQ(c.mentions, 0u);
    EXPECT_FALSE(c.alert);
    EXPECT_EQ(c.tree_ts, 0u);
    // It came in as direct but has three members, which makes it a group.
    EXPECT_EQ(c.kind, ConvKind::group);
  }
}

TEST(BundleImport, ATitleOrTimerChangedHereLaterStays) {
  State s = device();
  ConversationInfo& held = s.conversations[kConv];
  held.title = "renamed here";
  // The title's time is kept in meta_ts, the timer's in ttl_set_at. In both, 500 here beats 400 in
  // the bundle.
  held.meta_ts["title"] = 500;
  held.ttl = 3600;
  held.ttl_set_at = 500;
  Bundle b;
  ConversationInfo there;
  there.title = "old name";
  there.meta_ts["title"] = 400;
  there.ttl = 60;
  there.ttl_set_at = 400;
  b.conversations[kConv] = there;
  import_ok(s, b);
  EXPECT_EQ(held.title, "renamed here");
  EXPECT_EQ(held.meta_ts["title"], 500u);
  EXPECT_EQ(held.ttl, std::optional<std::uint64_t>(3600));
}

TEST(BundleImport, RemindersAndScheduledMessagesAreChecked) {
  // The last id is 60 + 4 = 64 characters, the longest accepted; 65 is refused, as are an empty
  // id, a space and a dot.
  struct Case {
    std::string id;
    bool kept;
  } ids[] = {{"", false},
             {std::string(65, 'a'), false},
             {"has space", false},
             {"has.dot", false},
             {std::string(60, 'a') + "-_Z9", true}};
  // 16384 characters is the longest text kept. One more is refused, and so is a text of nothing
  // but white space.
  struct Text {
    std::string text;
    bool kept;
  } texts[] = {
      {std::string(16384, 'x'), true}, {std::string(16385, 'x'), false}, {"", false}, {" \n\t ", false}};
  State s = device();
  Bundle b;
  b.later.emplace();
  int n = 0;
  for (const auto& c : ids) {
    zolt_client::Reminder r;
    r.id = c.id;
    r.updated = 1;
    // The checks below look up r.id, so an entry must be stored under its own id and not under the
    // bundle's key.
    b.later->reminders["key" + std::to_string(n++)] = r;  // the map key is not the id
  }
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    zolt_client::Scheduled m;
    m.id = "s" + std::to_string(i);
    m.text = texts[i].text;
    m.updated = 1;
    b.later->scheduled["k" + std::to_string(i)] = m;
  }
  // A bad entry is left out by itself and the import still succeeds, unlike a bad file id, which
  // refuses the whole bundle.
  import_ok(s, b);
  for (const auto& c : ids) EXPECT_EQ(s.teams.later.reminders.contains(c.id), c.kept) << c.id;
  for (std::size_t i = 0; i < std::size(texts); ++i)
    EXPECT_EQ(s.teams.later.scheduled.contains("s" + std::to_string(i)), texts[i].kept) << i;
}

TEST(BundleImport, SettingsAndPicturesByTheirTimes) {
  State s = device();
  s.rich.receipts.settings.updated = 10;
  s.rich.receipts.settings.read = false;
  // The number is the picture's time. A tie goes to the bundle here, while a tie in the settings
  // goes to the held side.
  s.rich.profile.others["a@zolt.test"] = {"held", 5};
  s.rich.profile.others["b@zolt.test"] = {"held", 6};
  Bundle b;
  b.rich.settings.updated = 10;  // equal: kept
  b.rich.settings.read = true;
  b.rich.profiles["a@zolt.test"] = {"bundle", 5};  // equal: taken
  b.rich.profiles["b@zolt.test"] = {"bundle", 5};  // older: dropped
  import_ok(s, b);
  EXPECT_FALSE(s.rich.receipts.settings.read);
  EXPECT_EQ(s.rich.profile.others["a@zolt.test"].b64, "bundle");
  EXPECT_EQ(s.rich.profile.others["b@zolt.test"].b64, "held");
}

TEST(BundleImport, ContactsKeepTheirPinsAndTakeNewOnesOnlyFromAnOwnDevice) {
  zolt_client::Contact bundled;
  bundled.account = "a@zolt.test";
  bundled.devices["a@zolt.test/pc"].mls_key = "bundle-key";
  bundled.verified = true;
  for (Origin origin : {Origin::own_device, Origin::unproven}) {
    State s = device();
    zolt_client::Contact held;
    held.account = "b@zolt.test";
    held.devices["b@zolt.test/pc"].mls_key = "held-key";
    s.contacts["b@zolt.test"] = held;
    Bundle b;
    b.contacts["a@zolt.test"] = bundled;
    zolt_client::Contact other = held;
    other.devices["b@zolt.test/pc"].mls_key = "other-key";
    other.verified = true;
    b.contacts["b@zolt.test"] = other;
    import_ok(s, b, origin);
    // A held contact is not touched from either origin: neither the other key nor the verified
    // mark gets in.
    EXPECT_EQ(s.contacts["b@zolt.test"], held);
    const bool own = origin == Origin::own_device;
    // operator[] makes an empty contact where none is stored, so for the unproven origin these two
    // checks hold whether the contact was left out or stored without its devices.
    EXPECT_EQ(s.contacts["a@zolt.test"].verified, own);
    EXPECT_EQ(s.contacts["a@zolt.test"].devices.size(), own ? 1u : 0u);
  }
}

TEST(BundleImport, AnIdThatWouldNameAFileRefusesTheWholeBundle) {
  const std::string good(64, 'e');
  // In turn: a path, upper case, 63 characters, nothing, and 65 characters. The good id is 64
  // lower-case characters.
  const std::string bad[] = {"../../state.zolt", std::string(64, 'E'), std::string(63, 'e'), "", good + "0"};
  for (const auto& id : bad) {
    for (bool in_saved : {false, true}) {
      State s = device();
      s.conversations[kConv].title = "held";
      const State before_copy = s;
      Bundle b;
      // These two entries are fine by themselves. They must not appear afterwards either, so the
      // ids have to be checked before anything is written.
      b.conversations[kOther].title = "new";
      b.messages[kConv] = {msg("ok", 1)};
      Message with_file = msg("f", 2);
      with_file.att.emplace();
      with_file.att->id = id;
      // An attachment can come in through a message list or a saved item, and both ways must be
      // checked.
      if (in_saved) {
        zolt_client::SavedItem item;
        item.message = with_file;
        b.rich.saved["f"] = item;
      } else {
        b.messages[kConv].push_back(with_file);
      }
      auto r = import_bundle(s, b, Origin::own_device);
      // Ends the test on an unexpected success, because the next line reads the error.
      ASSERT_FALSE(r) << id;
      EXPECT_EQ(r.error().to_string(), "protocol: link bundle chunk");
      EXPECT_EQ(s.conversations, before_copy.conversations);
      EXPECT_EQ(s.messages, before_copy.messages);
      EXPECT_TRUE(s.rich.saved.empty());
    }
  }
  // The same attachment with a good id goes in, so the refusals above come from the id and not
  // from having an attachment.
  State s = device();
  Bundle b;
  Message fine = msg("f", 2);
  fine.att.emplace();
  fine.att->id = good;
  b.messages[kConv] = {fine};
  EXPECT_EQ(import_ok(s, b).messages, 1u);
}

}  // namespace
