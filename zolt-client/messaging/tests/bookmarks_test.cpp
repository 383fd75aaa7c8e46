// A conversation's bookmarks told to its members: the list goes out in one payload, every other
// member device merges it, and a change reaches nobody when the conversation cannot be posted to.

#include "zolt_client/send/bookmarks.hpp"

#include <gtest/gtest.h>

#include "harness.hpp"
#include "zolt_client/send/start.hpp"
#include "zolt_client/state/state.hpp"

namespace messaging_test {
namespace {

namespace zc = zolt_client;

// The laptop starts the conversation and the other three devices sync it before a test body runs.
// Their inboxes are therefore empty at that point, and a later count from waiting() is owed to the
// test alone.
class Bookmarks : public TwoAccounts {
 protected:
  void SetUp() override {
    TwoAccounts::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so without this check
    // the code below would go on with devices that were not enrolled.
    if (HasFatalFailure()) return;
    auto started = zc::start_conversation(laptop.state(), laptop.client(), zc::Announcer{}, {user(bob)}, "",
                                          std::nullopt, std::nullopt);
    ASSERT_TRUE(started) << started.error().to_string();
    id = started->id;
    for (Device* d : {&phone, &desk, &bob_phone}) ASSERT_TRUE(sync(*d).errors.empty());
  }

  static zc::Bookmark link(std::string bid, std::string title, bool on, std::uint64_t ts) {
    zc::Bookmark b;
    b.id = std::move(bid);
    b.title = std::move(title);
    b.url = "https://example.org/" + b.id;
    b.on = on;
    // A foreign address on purpose: the receivers are expected to store the sending account
    // instead of what the entry claims.
    b.by = "someone@else.test";
    b.ts = ts;
    return b;
  }

  static bool told(const Synced& s, const std::string& conversation) {
    for (const auto& e : s.events)
      if (auto* b = std::get_if<zc::ClientEvent::Bookmarks>(&e.value); b && b->conversation == conversation)
        return true;
    return false;
  }

  std::string id;
};

TEST_F(Bookmarks, TheListReachesEveryOtherMemberDeviceAsTheSendersChange) {
  const std::vector<zc::Bookmark> list{link("docs", "Docs", true, 1000), link("old", "Old", false, 900)};
  auto sent = zc::send::announce_bookmarks(laptop.state(), laptop.client(), id, list);
  ASSERT_TRUE(sent) << sent.error().to_string();
  EXPECT_EQ(waiting(*server, laptop), 0u);  // not to the sending device itself

  for (Device* d : {&desk, &bob_phone, &phone}) {
    auto got = sync(*d);
    EXPECT_TRUE(got.errors.empty()) << d->id();
    EXPECT_TRUE(told(got, id)) << d->id();
    // Indexing yields an empty map when nothing arrived, so the size check ends the test before
    // at() is asked for a missing key.
    const auto& stored = d->state().teams.find.bookmarks[id];
    ASSERT_EQ(stored.size(), 2u) << d->id();
    EXPECT_TRUE(stored.at("docs").on);
    EXPECT_FALSE(stored.at("old").on);  // a removal travels as a change
    EXPECT_EQ(stored.at("docs").url, list[0].url);
    EXPECT_EQ(stored.at("docs").by, user(alice)) << "the sender made the change";
  }
  EXPECT_TRUE(laptop.state().teams.find.bookmarks[id].empty()) << "announcing stores nothing";
}

TEST_F(Bookmarks, AConversationThatCannotBeLoadedSendsNothing) {
  const std::vector<zc::Bookmark> one{link("docs", "Docs", true, 1000)};
  // The kind shows how far a call got. "abc" has three digits and cannot be decoded to bytes,
  // hence NotFound; 32 zeros decode to 16 bytes, so that call gets as far as loading the group and
  // fails with Crypto.
  struct Case {
    std::string conversation;
    zc::Error::Kind kind;
  };
  const Case cases[] = {
      {"not hex at all", zc::Error::Kind::NotFound},
      {"abc", zc::Error::Kind::NotFound},               // odd length
      {std::string(32, '0'), zc::Error::Kind::Crypto},  // hex, but no such group
  };
  for (const auto& c : cases) {
    auto sent = zc::send::announce_bookmarks(laptop.state(), laptop.client(), c.conversation, one);
    ASSERT_FALSE(sent) << c.conversation;
    EXPECT_EQ(sent.error().kind(), c.kind) << c.conversation << ": " << sent.error().to_string();
  }
  // SetUp emptied these inboxes, so zero means that none of the three failed calls posted
  // anything.
  for (Device* d : {&desk, &bob_phone, &phone}) EXPECT_EQ(waiting(*server, *d), 0u) << d->id();
}

}  // namespace
}  // namespace messaging_test
