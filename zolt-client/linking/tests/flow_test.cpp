// The link flows of both devices against the loopback test server: the offer and its states, the
// acceptance, the checks of the poll, the job of the confirmed link and the collection of the
// bundle, with the refusals of each.

#include <gtest/gtest.h>

#include <mutex>

#include "crypto/crypto.hpp"
#include "support.hpp"
#include "zolt_client/kt/monitor.hpp"
#include "zolt_client/linking/codes.hpp"
#include "zolt_client/linking/flows.hpp"
#include "zolt_client/net/calls.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/sync/link_jobs.hpp"
#include "zolt_client/sync/round.hpp"
#include "zolt_core/conversation.hpp"
#include "zolt_drop/drop.hpp"
#include "zolt_proto/clock.hpp"
#include "zolt_proto/encoding.hpp"

namespace {

using integration::Device;
using zolt_client::Error;
namespace linking = zolt_client::linking;
namespace net = zolt_client::net;

std::string error_text(const Error& e) {
  return e.to_string();
}

// Gives the error text of a result. A call that wrongly succeeds yields "(succeeded)", so a
// comparison with the expected text fails readably instead of reading an error that is not there.
template <class T>
std::string failure(const std::expected<T, Error>& r) {
  return r ? std::string("(succeeded)") : error_text(r.error());
}

// Two devices of one account on the shared server: `a` makes offers, polls and confirms, `b`
// accepts and collects. The helpers run the operations under the device's lock, while the tests
// read and alter the states directly between calls to set up cases that are hard to reach
// otherwise.
class LinkFlow : public integration::SharedServerTest {
 protected:
  void SetUp() override {
    SharedServerTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so without this check
    // the lines below would use a server that may not have started.
    if (HasFatalFailure()) return;
    account = server->new_account("lin");
    a = integration::enroll_or_fail(*server, account, "laptop");
    b = integration::enroll_or_fail(*server, account, "desk", 10);
    ASSERT_TRUE(a.handle.state && b.handle.state);
  }

  template <class F>
  auto on(const Device& d, F f) {
    // As the command or the round's step does: the lock released at the operation's waits.
    std::lock_guard lock(d.handle.state->lock);
    // Declared after the lock guard and therefore destroyed before it, so the lock is still held
    // when the release ends.
    zolt_client::ReleaseAtNetwork release(d.state());
    return f(d.state(), d.client());
  }
  std::expected<linking::OfferMade, Error> offer() {
    return on(a, [](auto& s, auto&) { return linking::make_offer(s); });
  }
  std::expected<std::optional<linking::Answered>, Error> poll() {
    return on(a, [](auto& s, auto& c) { return linking::poll(s, c); });
  }
  std::expected<std::string, Error> accept(const Device& d, std::string_view qr) {
    return on(d, [&](auto& s, auto& c) { return linking::accept(s, c, qr); });
  }
  std::expected<linking::Finished, Error> finish(const Device& d) {
    return on(d, [](auto& s, auto& c) { return linking::finish(s, c); });
  }
  // Runs a whole sync round on the handle, without taking the lock here as `on` does. An ASSERT
  // leaves just this helper, so a failed round is recorded but the calling test goes on.
  void round_of(const Device& d) {
    auto events = zolt_client::sync_round(d.handle, 0, zolt_client::standard_round());
    ASSERT_TRUE(events) << events.error().to_string();
  }
  // A group of A alone with a few texts stored, as an active conversation: its id.
  std::string conversation_of_a(int texts) {
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void and this one
    // returns the id.
    auto group = a.mls->core().create_conversation();
    EXPECT_TRUE(group);
    integration::add_active_conversation(a.state(), group->group_id());
    const std::string id = zolt_proto::hex_encode(group->group_id());
    for (int n = 0; n < texts; ++n) {
      zolt_client::Message m;
      m.id = zolt_client::random_hex(8);
      m.from = a.id();
      m.mine = true;
      // Rising times give the texts a fixed order: three texts get 1000, 1001 and 1002.
      m.ts = 1000 + static_cast<std::uint64_t>(n);
      m.body = "history " + std::to_string(n);
      a.state().messages.append(id, std::move(m));
    }
    return id;
  }
  // Drops an envelope with `plain` sealed for the offer's key into its request drop.
  void answer_offer_with(crypto::ByteView plain) {
    // Seals with the offer's public key just as an answering device would, but takes any bytes, so
    // a test can send what `accept` would not produce.
    const auto& o = *a.state().link.offer;
    auto key = zolt_proto::b64_decode(o.public_);
    ASSERT_TRUE(key);
    auto sealed = zolt_drop::seal(*key, plain, zolt_proto::unix_now() + 600);
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(net::put_drop(a.client().base_url(), o.link_id, *sealed, 600));
  }
  // A request from `d` that fits the current offer, which a test then spoils in one field. The
  // version keeps its default, which poll takes as 1.
  zolt_client::Request request_of(const Device& d) {
    zolt_client::Request r;
    r.link_id = a.state().link.offer->link_id;
    r.attestation = d.state().attestation;
    // The private half is dropped at the end of the call. That is enough here, as the tests using
    // this request expect a refusal and send no bundle back.
    auto pair = zolt_drop::KeyPair::generate();
    r.b_public = zolt_proto::b64_encode(pair->public_bytes());
    return r;
  }

  std::string account;
  Device a, b;
};

// The whole path in order: offer, accept, poll, confirm, a round of A, a round of B, finish. A
// must run its round first, because it puts out both the Welcome and the bundle that B then needs.
TEST_F(LinkFlow, BothDevicesShowTheSameCodeAndTheNewOneGetsItsHistory) {
  const std::string id = conversation_of_a(3);
  EXPECT_EQ(*poll(), std::nullopt);  // no offer yet

  auto made = offer();
  ASSERT_TRUE(made) << failure(made);
  EXPECT_EQ(made->expires, a.state().link.offer->expires);
  auto code = accept(b, made->qr);
  ASSERT_TRUE(code) << failure(code);
  ASSERT_TRUE(b.state().link.incoming);
  // With no chunk in the drops the result is the default one, which means waiting, and the pending
  // link stays.
  EXPECT_EQ(*finish(b), linking::Finished{});  // nothing stored yet

  auto answered = poll();
  ASSERT_TRUE(answered) << failure(answered);
  ASSERT_TRUE(*answered);
  EXPECT_EQ(**answered, (linking::Answered{b.id(), *code}));
  EXPECT_EQ(*poll(), answered.value());  // kept, without asking the server again

  // wrong code: refused, the offer stays answered
  auto wrong = on(a, [&](auto& s, auto&) { return linking::confirm(s, b.id(), "000000"); });
  // The real code may itself be 000000, about once in a million runs, and the confirmation would
  // then rightly succeed.
  if (*code != "000000") {
    EXPECT_EQ(failure(wrong), "security: the codes do not match; nothing was linked");
  }
  // Blanks and a line end around the typed code are ignored.
  auto right = on(a, [&](auto& s, auto&) { return linking::confirm(s, b.id(), " " + *code + "\n"); });
  ASSERT_TRUE(right) << failure(right);
  // Confirming uses up the offer and leaves one job, whose list holds the conversation A had at
  // that moment.
  EXPECT_FALSE(a.state().link.offer);
  ASSERT_EQ(a.state().link.jobs.size(), 1u);
  EXPECT_EQ(a.state().link.jobs[0].todo, std::vector<std::string>{id});
  // Poll took this key from the enrolled attestation, and confirm marks it as known to the key-log
  // monitor.
  EXPECT_TRUE(
      a.state().kt.known.contains(zolt_proto::Attestation::from_json(b.state().attestation.body)->auth_key));

  round_of(a);  // adds B and sends the bundle
  EXPECT_TRUE(a.state().link.jobs.empty());
  round_of(b);  // B joins from its Welcome
  auto done = finish(b);
  ASSERT_TRUE(done) << failure(done);
  // One conversation and three messages were imported, the same numbers that
  // `conversation_of_a(3)` stored.
  EXPECT_EQ(*done, (linking::Finished{linking::Finished::Phase::done, 1, 3}));
  EXPECT_FALSE(b.state().link.incoming);
  ASSERT_TRUE(b.state().conversations.contains(id));
  EXPECT_TRUE(b.state().conversations.at(id).active);
  ASSERT_EQ(b.state().messages.list(id).size(), 3u);
  // Sent by A, yet still marked as the person's own on B, since both devices belong to one
  // account.
  EXPECT_TRUE(b.state().messages.list(id)[0].mine);
  // The finished link was removed, and without a pending link finish reports expired.
  EXPECT_EQ(finish(b)->phase, linking::Finished::Phase::expired);
}

// Walks one device through the states of an offer without any answer: none, made, replaced,
// expired and cancelled. The confirmations use a made-up device and code, which do not matter
// because the state is checked first.
TEST_F(LinkFlow, OfferStates) {
  EXPECT_EQ(failure(on(a, [](auto& s, auto&) { return linking::confirm(s, "x", "1"); })),
            "no link in progress");
  ASSERT_TRUE(offer());
  const std::string first = a.state().link.offer->link_id;
  ASSERT_TRUE(offer());
  // A second offer replaces the first under a new link id, so there is still a single offer to
  // answer.
  EXPECT_NE(a.state().link.offer->link_id, first);
  EXPECT_EQ(failure(on(a, [](auto& s, auto&) { return linking::confirm(s, "x", "1"); })),
            "no device has answered the link code yet");
  EXPECT_EQ(*poll(), std::nullopt);

  // exactly at its end still polled; one second past it gone
  a.state().link.offer->expires = zolt_proto::unix_now() + 1;
  EXPECT_EQ(*poll(), std::nullopt);
  a.state().link.offer->expires = zolt_proto::unix_now() - 1;
  // The poll that finds the offer expired reports it once and removes it. The next one sees no
  // offer and returns an empty result, not an error.
  EXPECT_EQ(failure(poll()), "link code expired; start again");
  EXPECT_FALSE(a.state().link.offer);
  EXPECT_EQ(*poll(), std::nullopt);

  ASSERT_TRUE(offer());
  EXPECT_TRUE(on(a, [](auto& s, auto&) { return linking::cancel(s); }));
  EXPECT_FALSE(a.state().link.offer);
  // Cancelling again with nothing left to cancel succeeds as well.
  EXPECT_TRUE(on(a, [](auto& s, auto&) { return linking::cancel(s); }));
}

// Sends answers that are wrong in one respect each and checks the exact refusal, which shows which
// check of the poll caught it.
TEST_F(LinkFlow, RefusedAnswers) {
  const Device other = integration::enroll_or_fail(*server, server->new_account("oth"), "pc");
  struct Case {
    const char* what;
    // A function, not ready bytes: the request must carry the link id of the offer made inside the
    // loop, which does not exist yet when the table is built.
    std::function<crypto::Bytes()> plain;
    std::string error;
  };
  std::vector<Case> cases = {
      {"not a request",
       [] {
         return crypto::Bytes{'{', '}'};
       },
       "protocol: link request"},
      {"version 2",
       [&] {
         auto r = request_of(b);
         r.v = 2;
         return r.serialize();
       },
       "security: link request does not belong to this code"},
      {"another link",
       [&] {
         auto r = request_of(b);
         r.link_id = std::string(64, '0');
         return r.serialize();
       },
       "security: link request does not belong to this code"},
      {"this device", [&] { return request_of(a).serialize(); }, "security: a device cannot link itself"},
      {"another account", [&] { return request_of(other).serialize(); },
       "security: " + other.id() + " is not a device of " + a.state().my_user_id()},
      {"kid differs from the enrolment",
       [&] {
         // Body and signature stay as enrolled, so the server's record verifies and just the final
         // comparison can refuse the answer.
         auto r = request_of(b);
         r.attestation.kid += "x";
         return r.serialize();
       },
       "security: " + b.id() + "'s link request does not match its enrollment"},
  };
  for (const auto& c : cases) {
    // A new offer for each case brings a new link id and so an empty drop; the previous case's
    // answer cannot be read by mistake.
    ASSERT_TRUE(offer());
    answer_offer_with(c.plain());
    EXPECT_EQ(failure(poll()), c.error) << c.what;
    ASSERT_TRUE(a.state().link.offer) << c.what;
    EXPECT_FALSE(a.state().link.offer->request) << c.what;
    // The refused envelope is still in the drop and no request was stored, so the second poll runs
    // the same checks to the same end.
    EXPECT_EQ(failure(poll()), c.error) << c.what << " (again)";
  }

  // sealed for another key
  ASSERT_TRUE(offer());
  // The envelope lies in the right drop and holds a proper request, but the offer's key cannot
  // open it. The text after the prefix comes from the drop library, so the prefix alone is
  // compared.
  auto pair = zolt_drop::KeyPair::generate();
  auto sealed =
      zolt_drop::seal(pair->public_bytes(), request_of(b).serialize(), zolt_proto::unix_now() + 600);
  ASSERT_TRUE(net::put_drop(a.client().base_url(), a.state().link.offer->link_id, *sealed, 600));
  EXPECT_TRUE(failure(poll()).starts_with("security: link request: ")) << failure(poll());

  // a device the server does not list
  auto stray = server->admin("POST", "/homes/zolt.test/attest",
                             nlohmann::json{{"username", account}, {"device", "ghost"}});
  // The home attests this device name without enrolling it. The request therefore passes the link
  // and account checks and fails at the device list.
  ASSERT_TRUE(stray) << stray.error();
  ASSERT_TRUE(offer());
  auto r = request_of(b);
  r.attestation = zolt_proto::SignedAttestation{(*stray)["body"], (*stray)["kid"], (*stray)["sig"]};
  answer_offer_with(r.serialize());
  EXPECT_EQ(failure(poll()), "security: " + account + "@zolt.test/ghost is not enrolled");
}

// The device is enrolled and its answer is in order, but its key-log entry is hidden. Poll must
// then give an empty result and store nothing, so that no code is shown, and a later poll can
// start over.
TEST_F(LinkFlow, AnAnswerNotInTheKeyLogIsNotShown) {
  const Device hidden = [&] {
    // Hidden before the enrolment, so that the entry is missing from the start.
    EXPECT_TRUE(server->admin("POST", "/kt/hide", nlohmann::json{{"device", account + "@zolt.test/late"}}));
    return integration::enroll_or_fail(*server, account, "late");
  }();
  auto made = offer();
  ASSERT_TRUE(made);
  auto code = accept(hidden, made->qr);
  ASSERT_TRUE(code) << failure(code);
  EXPECT_EQ(*poll(), std::nullopt);
  EXPECT_FALSE(a.state().link.offer->request);
  EXPECT_EQ(*poll(), std::nullopt);
}

// The other device's attestation checked on either side: one that does not verify under the
// home keys this device holds, or that carries another key than the one pinned for that device,
// is refused with its text and changes nothing of the link; a key-log proof that does not verify
// under the held head shows no answer, at once and without a monitor round.
TEST_F(LinkFlow, AnAttestationOrKeyLogProofThatDoesNotVerifyIsRefusedAndChangesNothing) {
  const auto kid_of = [](const Device& d) { return d.state().attestation.kid; };
  // A valid key of the right kind that belongs to neither device, used both as a false home key
  // and as a false pin.
  const auto other_key = zolt_proto::b64_encode(crypto::ed25519_generate().public_key);
  // Home keys of this device for the other one's kid that did not sign its attestation.
  const auto wrong_home_keys = [&](const Device& on_device, const Device& of) {
    on_device.state().home_keys[std::string(integration::kHome)] =
        zolt_proto::HomeKeys{std::string(integration::kHome), {zolt_proto::HomeKey{kid_of(of), other_key}}};
  };
  // Another MLS key pinned for the other device than the one its home attests.
  const auto wrong_pin = [&](const Device& on_device, const Device& of) {
    auto& contact = on_device.state().contacts[of.state().my_user_id()];
    contact.account = of.state().my_user_id();
    contact.devices[of.id()].mls_key = other_key;
  };
  // Removes the home keys and contacts left by earlier steps, so each case starts with just what
  // its `spoil` puts in.
  const auto reset = [&](const Device& d) {
    d.state().home_keys.clear();
    d.state().contacts.clear();
  };
  struct Case {
    const char* what;
    std::function<void(const Device&, const Device&)> spoil;
    std::string error;
    bool notes_change;  // a key change is recorded for the person to accept
  };
  const std::string account_id = a.state().my_user_id();
  const std::vector<Case> cases = {
      {"not signed by the home keys held", wrong_home_keys, "security: signature does not verify", false},
      {"another key than the pinned one", wrong_pin, Error::key_changed(account_id).to_string(), true},
  };

  // A polls B's answer.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("poll: ") + c.what);
    reset(a);
    auto made = offer();
    ASSERT_TRUE(made);
    ASSERT_TRUE(accept(b, made->qr));
    c.spoil(a, b);
    // Taken after the spoiling, so the comparison below shows what the poll itself changed.
    const auto contacts = a.state().contacts;
    EXPECT_EQ(failure(poll()), c.error);
    ASSERT_TRUE(a.state().link.offer);
    EXPECT_FALSE(a.state().link.offer->request);
    EXPECT_TRUE(a.state().link.jobs.empty());
    // A differing pin is refused, but the new key is noted on the contact and the contact is no
    // longer verified. A bad signature leaves the contacts untouched.
    if (c.notes_change) {
      EXPECT_TRUE(a.state().contacts.at(account_id).devices.at(b.id()).changed_to);
      EXPECT_FALSE(a.state().contacts.at(account_id).verified);
    } else {
      EXPECT_EQ(a.state().contacts, contacts);
    }
    EXPECT_EQ(failure(poll()), c.error);  // refused again, never answered
  }
  // B answers A's link text.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("accept: ") + c.what);
    reset(a);
    reset(b);
    // The polling cases above left B with a pending link. Unless it is removed, the check that the
    // refused accept stored none would fail.
    b.state().link.incoming.reset();
    auto made = offer();
    ASSERT_TRUE(made);
    c.spoil(b, a);
    EXPECT_EQ(failure(accept(b, made->qr)), c.error);
    EXPECT_FALSE(b.state().link.incoming);
    // Reads the drop where the request would lie. It is empty, so B checked A's attestation before
    // it sent anything.
    auto drop = net::get_drop(a.client().base_url(), a.state().link.offer->link_id);
    ASSERT_TRUE(drop);
    EXPECT_FALSE(*drop);  // no request went out
    EXPECT_EQ(*poll(), std::nullopt);
  }

  // A proof that does not verify under the head A holds.
  reset(a);
  reset(b);
  {
    std::lock_guard lock(a.handle.state->lock);
    zolt_client::ReleaseAtNetwork release(a.state());  // as the round's audit step
    (void)zolt_client::kt::monitor(a.state(), a.client(), true);
  }
  ASSERT_TRUE(a.state().kt.head);
  // Only the root is replaced, by the hash of an unrelated text. A proof from the server's real
  // log then cannot lead to the root A holds.
  a.state().kt.head->root = zolt_proto::b64_encode(crypto::sha256(crypto::view("another history")));
  const auto held = a.state().kt.head;
  auto made = offer();
  ASSERT_TRUE(made);
  ASSERT_TRUE(accept(b, made->qr));
  EXPECT_EQ(*poll(), std::nullopt);
  EXPECT_FALSE(a.state().link.offer->request);
  // Had the poll fetched a new head to get round the mismatch, the altered root would be gone from
  // the state.
  EXPECT_EQ(a.state().kt.head, held);  // no monitor round took another head
  EXPECT_EQ(*poll(), std::nullopt);
  EXPECT_FALSE(a.state().link.offer->request);
}

// One offer serves all the cases, since each text is refused before B keeps a pending link. The
// texts fail in turn at the format, the account, the device list and the decoding of the key.
TEST_F(LinkFlow, RefusedLinkTexts) {
  ASSERT_TRUE(offer());
  const auto& o = *a.state().link.offer;
  const Device other = integration::enroll_or_fail(*server, server->new_account("oth"), "pc");
  const std::string own = b.state().my_user_id();
  struct Case {
    std::string qr, error;
  } cases[] = {
      {"zolt-link:v1:xyz", "not a ZOLT link code"},
      {linking::link_text(o.link_id, other.id(), o.public_),
       "security: " + other.id() + " is not a device of " + own},
      {linking::link_text(o.link_id, own + "/gone", o.public_), "security: " + own + "/gone is not enrolled"},
      {linking::link_text(o.link_id, a.id(), "not base64!"), "security: bad encoding: base64"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure(accept(b, c.qr)), c.error) << c.qr;
    EXPECT_FALSE(b.state().link.incoming);
  }
}

// Chunks the new device must refuse, each put into the drops of a fresh pending link: the
// link stays pending and nothing is imported.
TEST_F(LinkFlow, RefusedBundles) {
  // A proper bundle with one titled conversation. It serves as the intact content in cases where
  // just the framing or the key is wrong, so an import by mistake would show up as a conversation.
  const std::string good_json = [] {
    zolt_client::Bundle bundle;
    bundle.conversations[std::string(32, 'e')].title = "from the bundle";
    auto json = bundle.serialize();
    return std::string(json.begin(), json.end());
  }();
  // Puts the given index and count in front of the piece without checking them against each other,
  // which lets the cases build headers that contradict their place.
  const auto chunk = [](std::uint16_t index, std::uint16_t count, std::string_view piece) {
    auto plain = zolt_client::sync::chunk_plaintext(index, count, crypto::view(piece));
    return crypto::Bytes(plain.begin(), plain.end());
  };
  zolt_client::Bundle v2;
  v2.v = 2;
  const std::string v2_json = [&] {
    auto json = v2.serialize();
    return std::string(json.begin(), json.end());
  }();
  zolt_client::Bundle with_file;
  zolt_client::Message m;
  m.id = "m1";
  m.att.emplace();
  // A path instead of a plain id: used as a file name it would lead out of its directory, so the
  // whole bundle must be refused.
  m.att->id = "../state.zolt";
  with_file.messages[std::string(32, 'e')] = {m};
  const std::string file_json = [&] {
    auto json = with_file.serialize();
    return std::string(json.begin(), json.end());
  }();
  // Cut after ten bytes, so neither half can be read as a bundle alone.
  const std::string half1 = good_json.substr(0, 10), half2 = good_json.substr(10);
  struct Case {
    const char* what;
    // The place in this list decides the drop, while the header inside names its own index. In the
    // duplicated case drop 1 holds a chunk that says index 0, which is refused.
    std::vector<crypto::Bytes> chunks;  // stored at indexes 0, 1, ...
    bool other_key;
    // A text ending in a colon and a blank is compared as a prefix, because the rest comes from
    // the decryption.
    std::string result;  // the error, or "waiting"
  };
  // Just the first case may wait: its chunk is valid and names a count of 2, so the second may
  // still come. The others can't become valid by waiting and must fail at once, even with a count
  // of 65 and a single chunk stored. The size case has 200,001 bytes, one over the limit.
  std::vector<Case> cases = {
      {"missing second chunk", {chunk(0, 2, half1)}, false, "waiting"},
      {"counts differ", {chunk(0, 2, half1), chunk(1, 3, half2)}, false, "protocol: link bundle order"},
      {"index out of order", {chunk(1, 2, half1)}, false, "protocol: link bundle order"},
      {"duplicated chunk", {chunk(0, 2, half1), chunk(0, 2, half1)}, false, "protocol: link bundle order"},
      {"count over 64", {chunk(0, 65, half1)}, false, "protocol: link bundle order"},
      {"count 0", {chunk(0, 0, half1)}, false, "protocol: link bundle order"},
      {"shorter than its header", {crypto::Bytes{0, 0, 1}}, false, "protocol: link bundle chunk"},
      {"over 200,000 bytes", {chunk(0, 1, std::string(200'001, ' '))}, false, "protocol: link bundle chunk"},
      {"not a bundle", {chunk(0, 1, "[1,2")}, false, "protocol: link bundle"},
      {"version 2", {chunk(0, 1, v2_json)}, false, "protocol: link bundle version"},
      {"an id that would name a file", {chunk(0, 1, file_json)}, false, "protocol: link bundle chunk"},
      {"another link's key", {chunk(0, 1, good_json)}, true, "security: link bundle: "},
  };
  for (const auto& c : cases) {
    auto made = offer();
    ASSERT_TRUE(made);
    ASSERT_TRUE(accept(b, made->qr));
    // A copy of the pending link, used to address the drops and, after finish, to show that
    // nothing in it changed.
    const zolt_client::Incoming in = *b.state().link.incoming;
    auto key = zolt_proto::b64_decode(in.public_);
    auto stranger = zolt_drop::KeyPair::generate();
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      auto sealed = zolt_drop::seal(c.other_key ? stranger->public_bytes() : *key, c.chunks[i],
                                    zolt_proto::unix_now() + 600);
      ASSERT_TRUE(sealed) << c.what;
      // Drop ids are derived from the link id and the index, so the chunks of one case do not meet
      // those of another.
      ASSERT_TRUE(net::put_drop(a.client().base_url(),
                                zolt_client::sync::bundle_drop_id(in.link_id, static_cast<std::uint32_t>(i)),
                                *sealed, 600));
    }
    auto r = finish(b);
    if (c.result == "waiting") {
      ASSERT_TRUE(r) << c.what << ": " << failure(r);
      EXPECT_EQ(r->phase, linking::Finished::Phase::waiting) << c.what;
    } else {
      if (c.result.ends_with(": "))
        EXPECT_TRUE(failure(r).starts_with(c.result)) << c.what << ": " << failure(r);
      else
        EXPECT_EQ(failure(r), c.result) << c.what;
    }
    // The link must survive every refusal, so that a later finish can try again. The two checks
    // after it make sure that no part of a refused bundle was imported.
    EXPECT_EQ(b.state().link.incoming, in) << c.what;
    EXPECT_TRUE(b.state().conversations.empty()) << c.what;
    EXPECT_TRUE(b.state().messages.empty()) << c.what;
  }
}

// Past its day the pending link is gone; up to its last second it is still collected.
TEST_F(LinkFlow, APendingLinkExpires) {
  auto made = offer();
  ASSERT_TRUE(made);
  ASSERT_TRUE(accept(b, made->qr));
  b.state().link.incoming->expires = zolt_proto::unix_now() + 1;
  EXPECT_EQ(finish(b)->phase, linking::Finished::Phase::waiting);
  b.state().link.incoming->expires = zolt_proto::unix_now() - 1;
  EXPECT_EQ(finish(b)->phase, linking::Finished::Phase::expired);
  EXPECT_FALSE(b.state().link.incoming);
}

}  // namespace
