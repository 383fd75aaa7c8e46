// Receiving: Welcomes joined, group messages processed and their payloads dispatched, with
// devices of two or three accounts against the test server.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "harness.hpp"
#include "zolt_client/attachments/store.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_client/messaging/dispatch.hpp"
#include "zolt_client/messaging/findings.hpp"
#include "zolt_client/records/payload/payload.hpp"
#include "zolt_client/rich_send/direct.hpp"
#include "zolt_client/send/keys.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/send/start.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/state_ops/keeping.hpp"
#include "zolt_core/engine.hpp"
#include "zolt_proto/encoding.hpp"

namespace messaging_test {
namespace {

namespace zc = zolt_client;
using zc::ClientEvent;
using zc::Payload;

template <class K>
std::vector<K> of_kind(const std::vector<ClientEvent>& events) {
  std::vector<K> out;
  for (const auto& e : events)
    if (const auto* k = std::get_if<K>(&e.value)) out.push_back(*k);
  return out;
}

std::vector<std::uint8_t> recovery_payload(std::uint8_t fill) {
  const std::vector<std::uint8_t> key(32, fill);
  return Payload{Payload::Recovery{1, zolt_proto::b64_encode(key)}}.serialize();
}

// Alice on a laptop and a phone, Bob on a desk and a phone, in one conversation that every
// device joined through its own sync.
class Receiving : public TwoAccounts {
 protected:
  void SetUp() override {
    TwoAccounts::SetUp();
    if (HasFatalFailure()) return;
    auto started = zc::start_conversation(laptop.state(), laptop.client(), zc::Announcer{}, {user(bob)},
                                          "Plans", std::nullopt, std::nullopt);
    ASSERT_TRUE(started) << started.error().to_string();
    id = started->id;
    for (Device* d : others()) {
      Synced got = sync(*d);
      ASSERT_TRUE(got.errors.empty()) << d->id() << ": " << got.errors.front();
      ASSERT_EQ(got.events.size(), 1u) << d->id() << ": " << zc::events_json(got.events);
      EXPECT_EQ(got.events[0], (ClientEvent{ClientEvent::Conversation{id}}));
    }
  }
  std::vector<Device*> others() { return {&phone, &desk, &bob_phone}; }
  std::expected<void, Error> post(Device& from, crypto::ByteView payload) {
    auto group = group_of(from, id);
    if (!group) return std::unexpected(Error::not_found());
    return zc::post_to_conversation(from.state(), from.client(), *group, payload);
  }
  // The payload as `from` would send it, dispatched on `to` directly.
  std::expected<std::vector<ClientEvent>, Error> dispatch(Device& to, const Device& from,
                                                          crypto::ByteView plaintext) {
    auto group = group_of(to, id);
    if (!group) return std::unexpected(Error::not_found());
    return zc::dispatch_message(from.id(), to.state(), to.client(), id, *group, plaintext);
  }

  std::string id;
};

TEST_F(Receiving, AWelcomeStoresTheConversationAndPinsEveryMember) {
  for (Device* d : others()) {
    const auto& conv = d->state().conversations.at(id);
    EXPECT_TRUE(conv.active);
    EXPECT_EQ(conv.members, (std::vector<std::string>{user(alice), user(bob)}));
    EXPECT_EQ(conv.kind, zc::ConvKind::direct);
    EXPECT_FALSE(conv.alert);
    // Every other member checked out against its home and is pinned now.
    auto group = group_of(*d, id);
    ASSERT_TRUE(group);
    for (const auto& m : group->member_keys()) {
      if (m.identity == d->id()) continue;
      EXPECT_TRUE(zc::member_key_pinned(d->state(), m.identity, m.signature_key)) << m.identity;
    }
  }
  // The title of a new conversation names the other accounts.
  EXPECT_EQ(desk.state().conversations.at(id).title, user(alice));
  EXPECT_EQ(phone.state().conversations.at(id).title, user(bob));
}

TEST_F(Receiving, AWelcomeForAGroupThisDeviceHoldsIsRefusedAndChangesNothing) {
  // Carol is added; her Welcome is taken from her inbox and offered twice.
  const std::string carol = account("carol");
  Device carol_desk = enroll(carol, "desk");
  auto packages = zc::claim_key_packages(laptop.state(), laptop.client(), user(carol));
  ASSERT_TRUE(packages && packages->size() == 1);
  auto group = group_of(laptop, id);
  ASSERT_TRUE(group);
  auto commit = group->add_members({(*packages)[0].key_package});
  ASSERT_TRUE(commit && commit->welcome);
  ASSERT_TRUE(zc::send_handshake(laptop.state(), laptop.client(), *group,
                                 zc::recipients(laptop.state(), *group), *commit));
  ASSERT_TRUE(zc::join_welcome(carol_desk.state(), carol_desk.client(), *commit->welcome));
  const auto before = carol_desk.state().conversations;
  auto again = zc::join_welcome(carol_desk.state(), carol_desk.client(), *commit->welcome);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), Error::Kind::Crypto);
  EXPECT_EQ(carol_desk.state().conversations, before);

  // The others see the change: one "members" event with the three accounts, no alert.
  for (Device* d : others()) {
    Synced got = sync(*d);
    ASSERT_TRUE(got.errors.empty()) << got.errors.front();
    const std::vector<std::string> three{user(alice), user(bob), user(carol)};
    ASSERT_EQ(got.events.size(), 1u) << zc::events_json(got.events);
    EXPECT_EQ(got.events[0], (ClientEvent{ClientEvent::Members{id, three}}));
    EXPECT_EQ(d->state().conversations.at(id).kind, zc::ConvKind::group);
  }
}

TEST_F(Receiving, TextsReachEveryOtherDeviceInOrderOnce) {
  std::vector<std::string> ids;
  for (const char* body : {"first", "second", "third"}) {
    zc::payload::Text t;
    t.id = zc::random_hex(8);
    t.ts = zc::now_ms();
    t.body = body;
    ids.push_back(t.id);
    ASSERT_TRUE(post(laptop, Payload{t}.serialize()));
  }
  for (Device* d : others()) {
    Synced got = sync(*d);
    ASSERT_TRUE(got.errors.empty()) << d->id() << ": " << got.errors.front();
    auto messages = of_kind<ClientEvent::Message>(got.events);
    ASSERT_EQ(messages.size(), 3u) << d->id() << ": " << zc::events_json(got.events);
    std::vector<std::string> stored;
    for (const auto& m : d->state().messages.list(id)) stored.push_back(m.id);
    EXPECT_EQ(stored, ids) << d->id();
    EXPECT_EQ(d->state().messages.list(id).front().from, laptop.id());
    EXPECT_EQ(d->state().messages.list(id).front().mine, d == &phone) << d->id();
    // The same payload again changes nothing.
    zc::payload::Text again;
    again.id = ids[0];
    again.ts = zc::now_ms();
    again.body = "first";
    auto repeated = dispatch(*d, laptop, Payload{again}.serialize());
    ASSERT_TRUE(repeated) << repeated.error().to_string();
    EXPECT_TRUE(repeated->empty());
    EXPECT_EQ(d->state().messages.list(id).size(), 3u);
  }
  EXPECT_EQ(waiting(*server, laptop), 0u);
}

TEST_F(Receiving, EachVariantReachesItsStateOperation) {
  zc::payload::Text text;
  text.id = "00000000000000aa";
  text.ts = zc::now_ms();
  text.body = "route me";
  const std::uint64_t ts = zc::now_ms();
  struct Case {
    Payload payload;
    std::string kind;  // the kind of the one event expected
  };
  const std::vector<Case> cases = {
      {Payload{text}, "message"},
      {Payload{Payload::Reaction{1, text.id, std::string("👍"), ts}}, "reaction"},
      {Payload{Payload::Settings{1, 3600, ts}}, "settings"},
      {Payload{Payload::Pin{1, text.id, true, ts}}, "pins"},
      {Payload{Payload::MsgEdit{1, text.id, "routed", ts + 1}}, "edited"},
      {Payload{Payload::MsgDelete{1, text.id, ts + 2}}, "edited"},
  };
  for (const auto& c : cases) {
    auto got = dispatch(desk, laptop, c.payload.serialize());
    ASSERT_TRUE(got) << c.kind << ": " << got.error().to_string();
    bool found = false;
    for (const auto& e : *got)
      found = found || zc::events_json({e}).find("\"kind\":\"" + c.kind + "\"") != std::string::npos;
    EXPECT_TRUE(found) << c.payload.tag() << ": " << zc::events_json(*got);
  }
}

TEST_F(Receiving, UnreadablePayloadsFailOrAreDroppedByTheirShape) {
  struct Case {
    std::string plaintext;
    std::optional<std::string> error;  // none: dropped without events
  };
  const std::vector<Case> cases = {
      {"not json", "protocol: unknown message format"},
      {"[1,2]", "protocol: unknown message format"},
      {R"({"v":1})", "protocol: unknown message format"},
      {R"({"t":7,"v":1})", "protocol: unknown message format"},
      {"", "protocol: unknown message format"},
      {R"({"t":"later_variant","v":1})", std::nullopt},
      {R"({"t":"recovery","v":1})", std::nullopt},  // a known variant without its field
      {R"({"t":"recovery","v":1,"pk":"AAAA"})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = dispatch(desk, laptop, bytes_of(c.plaintext));
    if (c.error.has_value()) {
      ASSERT_FALSE(got) << c.plaintext;
      EXPECT_EQ(got.error().to_string(), *c.error) << c.plaintext;
    } else {
      ASSERT_TRUE(got) << c.plaintext << ": " << got.error().to_string();
      EXPECT_TRUE(got->empty()) << c.plaintext;
    }
  }
  EXPECT_TRUE(desk.state().conversations.at(id).recovery.empty());

  // A sender that is no device identity is refused before anything is read.
  auto group = group_of(desk, id);
  ASSERT_TRUE(group);
  auto bad = zc::dispatch_message("nobody", desk.state(), desk.client(), id, *group, recovery_payload(1));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), Error::Kind::Security);

  // An oversized plaintext is dropped unread.
  std::string big = R"({"t":"recovery","v":1,"pk":")" +
                    zolt_proto::b64_encode(std::vector<std::uint8_t>(32, 1)) + R"(","pad":")";
  big.append(zc::max_plaintext_bytes, 'x');
  big += "\"}";
  auto dropped = dispatch(desk, laptop, bytes_of(big));
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(dropped->empty());
  EXPECT_TRUE(desk.state().conversations.at(id).recovery.empty());
}

// A payload whose ids or accounts are past the bounds of what is stored of them is dropped before
// it is held, applied or stored, with one line in the log each; the same payload within them is
// applied.
TEST_F(Receiving, PayloadsPastTheirBoundsAreDroppedBeforeTheyAreStored) {
  std::vector<std::string> lines;
  zc::log::set_sink([&](zc::log::Level, std::string_view, std::string_view text) {
    if (text.find("past its bound") != std::string_view::npos) lines.emplace_back(text);
  });
  const std::string long_id(1'000'000, 'a');
  const std::string long_account = std::string(400, 'b') + "@h.test";
  struct Case {
    const char* name;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"a text of a 1 MB id", R"({"t":"text","v":1,"id":")" + long_id + R"(","ts":1,"body":"hi"})"},
      {"an id of another form", R"({"t":"text","v":1,"id":"a b","ts":1,"body":"hi"})"},
      {"a reply to a long id",
       R"({"t":"text","v":1,"id":"00000000000000aa","ts":1,"body":"hi","reply":{"id":")" + long_id +
           R"(","from":"","preview":"x"}})"},
      {"a reply from a long account",
       R"({"t":"text","v":1,"id":"00000000000000ab","ts":1,"body":"hi","reply":{"id":"0000000000000001","from":")" +
           long_account + R"(","preview":"x"}})"},
      {"a long mention", R"({"t":"text","v":1,"id":"00000000000000ac","ts":1,"body":"hi","mentions":[")" +
                             long_account + R"("]})"},
      {"a reaction to a long id", R"({"t":"reaction","v":1,"id":")" + long_id + R"(","emoji":"x","ts":1})"},
      {"a receipt of a long id",
       R"({"t":"receipt","v":1,"kind":"read","ids":["0000000000000001",")" + long_id + R"("],"ts":1})"},
      {"a pin of a long id", R"({"t":"pin","v":1,"id":")" + long_id + R"(","on":true,"ts":1})"},
      {"a deletion of a long id", R"({"t":"msg_delete","v":1,"id":")" + long_id + R"(","ts":1})"},
  };
  const std::size_t before = desk.state().messages.count(id);
  for (const Case& c : cases) {
    auto got = dispatch(desk, laptop, bytes_of(c.json));
    ASSERT_TRUE(got) << c.name << ": " << got.error().to_string();
    EXPECT_TRUE(got->empty()) << c.name;
  }
  zc::log::set_sink(nullptr);
  EXPECT_EQ(desk.state().messages.count(id), before);
  EXPECT_EQ(lines.size(), cases.size());
  ASSERT_TRUE(desk.state().save());
  // Within the bounds, the same text is stored.
  auto ok =
      dispatch(desk, laptop, bytes_of(R"({"t":"text","v":1,"id":"00000000000000ad","ts":1,"body":"hi"})"));
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(desk.state().messages.count(id), before + 1);
}

TEST_F(Receiving, ARecoveryKeyIsKeptPerAccountOnlyWhenItIsThirtyTwoBytes) {
  struct Case {
    std::size_t size;
    bool kept;
  };
  for (const Case c : {Case{31, false}, Case{33, false}, Case{32, true}}) {
    const std::string pk = zolt_proto::b64_encode(std::vector<std::uint8_t>(c.size, 7));
    auto got = dispatch(desk, laptop, Payload{Payload::Recovery{1, pk}}.serialize());
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_TRUE(got->empty());
    const auto& recovery = desk.state().conversations.at(id).recovery;
    EXPECT_EQ(recovery.contains(user(alice)), c.kept) << c.size;
    if (c.kept) {
      EXPECT_EQ(recovery.at(user(alice)), pk);
    }
  }
}

TEST_F(Receiving, AMessageIsAppliedOnceAndItsReplayFails) {
  ASSERT_TRUE(post(laptop, recovery_payload(3)));
  auto items = integration::take_inbox(desk);
  ASSERT_TRUE(items && items->size() == 1);
  auto bytes = zolt_proto::b64_decode((*items)[0].payload);
  ASSERT_TRUE(bytes);
  auto first = zc::findings::process_group_message(desk.state(), desk.client(), id, *bytes);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_TRUE(desk.state().conversations.at(id).recovery.contains(user(alice)));
  desk.state().conversations.at(id).recovery.clear();
  auto replay = zc::findings::process_group_message(desk.state(), desk.client(), id, *bytes);
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error().kind(), Error::Kind::Crypto);
  EXPECT_TRUE(desk.state().conversations.at(id).recovery.empty());

  // Not stored: nothing and no error; stored under an id that is not hex: "not found".
  EXPECT_EQ(zc::findings::process_group_message(desk.state(), desk.client(), std::string(32, 'a'), *bytes),
            std::vector<ClientEvent>{});
  desk.state().conversations["abc"].id = "abc";
  auto odd = zc::findings::process_group_message(desk.state(), desk.client(), "abc", *bytes);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().to_string(), "not found");
}

TEST_F(Receiving, AKeyChangeHoldsPayloadsBackUntilItIsAccepted) {
  // Bob's desk is seen with another key by the laptop: a change the person has not accepted.
  auto& pin = laptop.state().contacts.at(user(bob)).devices.at(desk.id());
  pin.changed_to = zolt_proto::b64_encode(std::vector<std::uint8_t>(32, 9));

  ASSERT_TRUE(post(desk, recovery_payload(4)));
  ASSERT_TRUE(post(desk, recovery_payload(5)));
  Synced got = sync(laptop);
  ASSERT_TRUE(got.errors.empty()) << got.errors.front();
  EXPECT_TRUE(got.events.empty()) << zc::events_json(got.events);
  EXPECT_FALSE(laptop.state().conversations.at(id).recovery.contains(user(bob)));
  EXPECT_EQ(zc::held_count(laptop.state(), user(bob)), 2u);

  // A text says it is hidden, naming the sender.
  zc::payload::Text text;
  text.id = "0123456789abcdef";
  text.ts = 1;
  text.body = "hello";
  auto hidden = dispatch(laptop, desk, Payload{text}.serialize());
  ASSERT_TRUE(hidden);
  EXPECT_EQ(*hidden,
            (std::vector<ClientEvent>{{ClientEvent::Alert{
                id, user(bob),
                "message from " + user(bob) + " hidden: their keys changed; compare safety numbers"}}}));
  EXPECT_EQ(zc::held_count(laptop.state(), user(bob)), 3u);

  // Held payloads survive a restart: they are saved with the state.
  ASSERT_TRUE(laptop.state().save());
  Device again = restart(*server, laptop);
  ASSERT_TRUE(again.handle.state);
  EXPECT_EQ(zc::held_count(again.state(), user(bob)), 3u);

  // Accepted: the held payloads are applied in order.
  again.state().contacts.at(user(bob)).devices.at(desk.id()).changed_to.reset();
  auto released = zc::release_held(again.state(), again.client(), user(bob));
  EXPECT_EQ(zc::held_count(again.state(), user(bob)), 0u);
  // The last one held wins, as it would have had it arrived in the open.
  EXPECT_EQ(again.state().conversations.at(id).recovery.at(user(bob)),
            zolt_proto::b64_encode(std::vector<std::uint8_t>(32, 5)));
  // The text shows up now, as if it had just arrived.
  auto shown = of_kind<ClientEvent::Message>(released);
  ASSERT_EQ(shown.size(), 1u) << zc::events_json(released);
  EXPECT_EQ(shown[0].message->body, "hello");
  EXPECT_EQ(again.state().messages.list(id).size(), 1u);
}

TEST_F(Receiving, ARefusedKeyChangeDropsWhatWasHeld) {
  laptop.state().contacts.at(user(bob)).devices.at(desk.id()).changed_to = "AAAA";
  ASSERT_TRUE(post(desk, recovery_payload(5)));
  ASSERT_TRUE(sync(laptop).errors.empty());
  ASSERT_EQ(zc::held_count(laptop.state(), user(bob)), 1u);
  zc::drop_held(laptop.state(), user(bob));
  EXPECT_EQ(zc::held_count(laptop.state(), user(bob)), 0u);
  laptop.state().contacts.at(user(bob)).devices.at(desk.id()).changed_to.reset();
  EXPECT_TRUE(zc::release_held(laptop.state(), laptop.client(), user(bob)).empty());
  EXPECT_FALSE(laptop.state().conversations.at(id).recovery.contains(user(bob)));
}

// A refusal stands for the refused key of that device alone: what the device sends under it is
// dropped, not held for a later acceptance; the account's other devices are heard, and another key
// of the same device, or a change of another device, is asked about again.
TEST_F(Receiving, ARefusedKeyDropsItsDevicesMessagesAndAnyOtherKeyIsAskedAboutAgain) {
  const std::string bob_user = user(bob);
  auto pin = [&](const Device& d) -> zc::PinnedDevice& {
    return laptop.state().contacts.at(bob_user).devices.at(d.id());
  };
  auto recovery_of_bob = [&]() -> std::string {
    const auto& r = laptop.state().conversations.at(id).recovery;
    auto it = r.find(bob_user);
    return it == r.end() ? std::string() : it->second;
  };
  // The desk was seen with a key the person refused, one the desk no longer shows: its real key is
  // another change, asked about again.
  const std::string real = pin(desk).mls_key;
  pin(desk).mls_key = zolt_proto::b64_encode(std::vector<std::uint8_t>(32, 1));
  pin(desk).changed_to = zolt_proto::b64_encode(std::vector<std::uint8_t>(32, 2));
  zc::refuse_key_changes(laptop.state(), bob_user);
  ASSERT_TRUE(dispatch(laptop, desk, recovery_payload(3)));
  EXPECT_EQ(zc::held_count(laptop.state(), bob_user), 1u);
  EXPECT_EQ(pin(desk).changed_to, real);

  // That change refused too: the held payload goes, and later ones of the desk under that key are
  // dropped, never held.
  zc::refuse_key_changes(laptop.state(), bob_user);
  zc::drop_held(laptop.state(), bob_user);
  auto dropped = dispatch(laptop, desk, recovery_payload(4));
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(dropped->empty());
  EXPECT_EQ(zc::held_count(laptop.state(), bob_user), 0u);
  EXPECT_EQ(recovery_of_bob(), "");

  // Bob's phone is heard as before.
  ASSERT_TRUE(dispatch(laptop, bob_phone, recovery_payload(5)));
  EXPECT_EQ(recovery_of_bob(), zolt_proto::b64_encode(std::vector<std::uint8_t>(32, 5)));

  // A change of the phone's key is asked about: held, not dropped.
  pin(bob_phone).mls_key = zolt_proto::b64_encode(std::vector<std::uint8_t>(32, 6));
  ASSERT_TRUE(dispatch(laptop, bob_phone, recovery_payload(7)));
  EXPECT_EQ(zc::held_count(laptop.state(), bob_user), 1u);
  EXPECT_EQ(recovery_of_bob(), zolt_proto::b64_encode(std::vector<std::uint8_t>(32, 5)));
  EXPECT_TRUE(pin(bob_phone).changed_to);
}

TEST_F(Receiving, AMessageUnsavedOnAnotherOwnDeviceTakesItsSavedFileAlong) {
  // The laptop keeps a saved copy of a photo whose message is gone; the file is its alone.
  zc::State& s = laptop.state();
  const auto store = zc::attachments::attachments_dir(s);
  std::filesystem::create_directories(store);
  const std::string file(64, 'c');
  std::ofstream(store / file) << "sealed";
  zc::SavedItem saved;
  saved.conversation = id;
  saved.message.id = "00000000000000aa";
  saved.message.att.emplace().id = file;
  s.rich.saved[saved.message.id] = saved;

  // The phone unsaves it: the laptop drops the entry and the file with it.
  zc::rich_send::own_device_sync(phone.state(), phone.client(), "saved_del", saved.message.id);
  Synced got = sync(laptop);
  ASSERT_TRUE(got.errors.empty()) << got.errors.front();
  EXPECT_EQ(got.events, (std::vector<ClientEvent>{{ClientEvent::Saved{}}}));
  EXPECT_FALSE(s.rich.saved.contains(saved.message.id));
  EXPECT_FALSE(std::filesystem::exists(store / file));
}

TEST_F(Receiving, ADeviceWhoseKeyIsNotItsAttestedOneIsNotTrusted) {
  // The laptop holds a pin for Bob's desk that is not the key in the group; asking the home
  // shows the mismatch as a key change, so the payload is held back, never applied as Bob's.
  laptop.state().contacts.at(user(bob)).devices.at(desk.id()).mls_key =
      zolt_proto::b64_encode(std::vector<std::uint8_t>(32, 1));
  auto got = dispatch(laptop, desk, recovery_payload(6));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  EXPECT_FALSE(laptop.state().conversations.at(id).recovery.contains(user(bob)));
  EXPECT_EQ(zc::held_count(laptop.state(), user(bob)), 1u);
  EXPECT_TRUE(laptop.state().contacts.at(user(bob)).devices.at(desk.id()).changed_to);
}

TEST_F(Receiving, ALeaveFromAnotherAccountIsCarriedOutByTheFirstRemainingDevice) {
  ASSERT_TRUE(post(desk, Payload{Payload::Leave{}}.serialize()));
  // The laptop sorts first among the remaining devices: it removes both of Bob's devices.
  Synced on_laptop = sync(laptop);
  ASSERT_TRUE(on_laptop.errors.empty()) << on_laptop.errors.front();
  EXPECT_EQ(on_laptop.events,
            (std::vector<ClientEvent>{{ClientEvent::Members{id, std::vector<std::string>{user(alice)}}}}));
  EXPECT_TRUE(laptop.state().teams.log.left.at(id).contains(user(bob)));
  auto group = group_of(laptop, id);
  ASSERT_TRUE(group);
  EXPECT_EQ(group->members(), (std::vector<std::string>{laptop.id(), phone.id()}));

  // The phone records the leaver, sends nothing, then applies the laptop's commit.
  Synced on_phone = sync(phone);
  ASSERT_TRUE(on_phone.errors.empty()) << on_phone.errors.front();
  EXPECT_TRUE(phone.state().teams.log.left.at(id).contains(user(bob)));
  ASSERT_EQ(of_kind<ClientEvent::Members>(on_phone.events).size(), 2u) << zc::events_json(on_phone.events);
  EXPECT_EQ(of_kind<ClientEvent::Members>(on_phone.events).back().members,
            std::vector<std::string>{user(alice)});

  // Bob's desk learns it was removed: the conversation stays, inactive, with its alert.
  Synced on_desk = sync(desk);
  ASSERT_TRUE(on_desk.errors.empty()) << on_desk.errors.front();
  EXPECT_EQ(on_desk.events, (std::vector<ClientEvent>{{ClientEvent::Removed{id}}}));
  const auto& conv = desk.state().conversations.at(id);
  EXPECT_FALSE(conv.active);
  EXPECT_EQ(conv.alert, "you were removed from this conversation");

  // Bob's phone took the leave as its own account's: it forgot the conversation, and the
  // removal that follows names a conversation it no longer holds.
  Synced on_bob_phone = sync(bob_phone);
  ASSERT_TRUE(on_bob_phone.errors.empty()) << on_bob_phone.errors.front();
  EXPECT_EQ(on_bob_phone.events, (std::vector<ClientEvent>{{ClientEvent::Removed{id}}}));
  EXPECT_FALSE(bob_phone.state().conversations.contains(id));
}

TEST_F(Receiving, ALeaveFromTheOwnAccountForgetsTheConversationHere) {
  laptop.state().messages.list(id);  // a message list that must go too
  ASSERT_TRUE(post(phone, Payload{Payload::Leave{}}.serialize()));
  Synced got = sync(laptop);
  ASSERT_TRUE(got.errors.empty()) << got.errors.front();
  EXPECT_EQ(got.events, (std::vector<ClientEvent>{{ClientEvent::Removed{id}}}));
  EXPECT_FALSE(laptop.state().conversations.contains(id));
  EXPECT_FALSE(laptop.state().messages.has_list(id));
  auto raw = zolt_proto::hex_decode(id);
  ASSERT_TRUE(raw);
  EXPECT_FALSE(laptop.state().mls->conversation(*raw));
  // No commit went out from the laptop: Bob's desk only has the leave itself.
  EXPECT_EQ(waiting(*server, desk), 1u);
}

}  // namespace
}  // namespace messaging_test
