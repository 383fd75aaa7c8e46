/*
 * Builds signed workspace records and checks both ends of their life: the builders choose `prev`,
 * the timestamp and the size limit, and `verify_received` accepts or refuses the finished text.
 * The fixture holds one home, two of its devices and a log with alice's genesis, and the helpers
 * re-sign edited bodies, so that a refusal comes from the edited field and not from a broken
 * signature. `verify_received` is given no log, only the team id, a clock and the home key lookup,
 * so the `prev` cases test its form and not whether that record exists.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <zolt_proto/labels.hpp>

#include "harness.hpp"
#include "zolt_client/team_log/rules.hpp"

using namespace team_log_test;

namespace {

const std::string kChannel = std::string(32, 'c');

// Members are initialised in declaration order, and these depend on it: the devices need `home`,
// `start` writes the genesis into `log`, and `genesis_id` then reads the only key there. Moving
// one above what it uses would read an unbuilt member.
struct RecordTest : ::testing::Test {
  Home home;
  Device alice = device(home, "alice", "d1", 0xC1);
  Device bob = device(home, "bob", "d1", 0xC2);
  zc::TeamLog log;
  std::string team = start(log, alice);
  std::string genesis_id = log.recs.begin()->first;

  std::optional<tl::Verified> verify(const zc::SignedRecord& rec, std::uint64_t now = kNowMs) const {
    return tl::verify_received(rec, team, now, home.lookup());
  }
  // A body text signed as it stands.
  zc::SignedRecord sign_text(const Device& d, std::string body) const {
    // The signature covers `signed_text(body)`, the label line plus the body, and not the bare
    // body. Nothing is parsed here, so a text the writer would never produce can still carry a
    // valid signature.
    const std::string msg = zc::SignedRecord::signed_text(body);
    auto sig = crypto::ed25519_sign(d.auth.seed(), crypto::view(msg));
    return {std::move(body), zolt_proto::b64_encode(crypto::ByteView(sig.data(), sig.size()))};
  }
  zc::Body body_of(const zc::SignedRecord& rec) const { return tl::body_of(rec).value(); }
  zc::SignedRecord sign_body(const Device& d, const zc::Body& b) const {
    return sign_text(d, jsonrec::to_string(b));
  }
  zc::Op channel_op() const { return op_of(zc::Op::Channel{kChannel, true}); }
  // A record of bob's whose body text has exactly `size` bytes.
  zc::SignedRecord sized(std::size_t size) const {
    // A record with an empty name gives the fixed overhead, and the name then fills the rest. An
    // 'n' takes one byte in JSON, so the sum is exact. `size` must be at least the overhead, or
    // the unsigned subtraction wraps.
    auto base = bob.make(&log, genesis_id, team, op_of(zc::Op::Set{"", {}, {}}));
    zc::Body b = body_of(base.rec);
    std::get<zc::Op::Set>(b.op.value).name = std::string(size - base.rec.body.size(), 'n');
    return sign_body(bob, b);
  }
};

}  // namespace

TEST_F(RecordTest, NewRecordsFollowTheHead) {
  auto first = alice.make(nullptr, "", team, genesis_op(std::string(32, 'a')));
  EXPECT_EQ(body_of(first.rec).prev, "");
  EXPECT_EQ(body_of(first.rec).ts, kNowMs);
  EXPECT_EQ(first.id, tl::record_hash(first.rec.body));

  // `make_record` takes `prev` from the chain, which `start` leaves empty, so the head has to be
  // set by hand.
  log.chain = {genesis_id};
  auto next = tl::make_record(&log, team, bob.id(), bob.att, bob.auth.seed(), channel_op(), kNowMs);
  ASSERT_TRUE(next);
  EXPECT_EQ(body_of(next->rec).prev, genesis_id);

  // A head stamped ahead of this clock, or at the largest stamp, still gives a later-or-equal one.
  struct Case {
    std::uint64_t head_ts, now, want;
  };
  constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  // The stamp is the later of the clock and the head's stamp plus one. A head 5000 ms ahead gives
  // head + 1, a head 5 ms behind gives the clock, and the largest value stays put instead of
  // wrapping to 0.
  for (const Case c : {Case{kNowMs + 5000, kNowMs, kNowMs + 5001}, Case{kNowMs - 5, kNowMs, kNowMs},
                       Case{top, kNowMs, top}, Case{top - 1, kNowMs, top}}) {
    zc::TeamLog l;
    auto g = alice.make(nullptr, "", team, genesis_op(std::string(32, 'a')), c.head_ts);
    l.recs[g.id] = g.rec;
    l.chain = {g.id};
    EXPECT_EQ(tl::next_ts(&l, g.id, c.now), c.want) << c.head_ts;
  }
}

TEST_F(RecordTest, SizeLimitAndFullLog) {
  auto exact = sized(zc::Body::max_text_bytes);
  ASSERT_EQ(exact.body.size(), 73728u);
  const zc::Body b = body_of(exact);
  // Rebuilding from the same op and stamp must give the same length, which shows that the builder
  // counts the limit over the whole body text and that the limit itself is allowed.
  auto ok = tl::make_record_after(&log, genesis_id, team, bob.id(), bob.att, bob.auth.seed(), b.op, b.ts);
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->rec.body.size(), 73728u);
  zc::Op bigger = b.op;
  // One more byte makes 73729, the smallest size that must be refused.
  std::get<zc::Op::Set>(bigger.value).name->push_back('n');
  auto too_big =
      tl::make_record_after(&log, genesis_id, team, bob.id(), bob.att, bob.auth.seed(), bigger, b.ts);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().to_string(), "that change is too big");

  zc::TeamLog full = log;
  // The genesis already counts, so the loop starts at 1 and stops with exactly `max_recs` entries.
  // Empty records are enough because the refusal depends on the count.
  for (std::size_t i = full.recs.size(); i < tl::max_recs; ++i) full.recs[std::to_string(i)] = {};
  auto refused = tl::make_record(&full, team, bob.id(), bob.att, bob.auth.seed(), channel_op(), kNowMs);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "the workspace log is full");
}

TEST_F(RecordTest, SignatureCoversTheExactBodyText) {
  auto m = bob.make(&log, genesis_id, team, channel_op());
  const std::string msg = zc::SignedRecord::signed_text(m.rec.body);
  EXPECT_EQ(msg.substr(0, 17), zolt_proto::labels::kTeamLogLine);
  EXPECT_TRUE(tl::signature_ok(m.rec.body, m.rec.sig, bob.key_b64()));
  // The same Body with white space added: same meaning, other bytes, no valid signature.
  std::string spaced = m.rec.body;
  // Position 1 is just inside the opening brace, where JSON allows white space.
  spaced.insert(1, " ");
  EXPECT_EQ(zc::Body::from_str(spaced).value(), body_of(m.rec));
  EXPECT_FALSE(tl::signature_ok(spaced, m.rec.sig, bob.key_b64()));
  EXPECT_FALSE(tl::signature_ok(m.rec.body, m.rec.sig, alice.key_b64()));
}

TEST_F(RecordTest, TeamIdComesBackFromTheGenesis) {
  const zc::Body g = body_of(log.recs.at(genesis_id));
  const auto& nonce = std::get<zc::Op::Genesis>(g.op.value).nonce;
  // The id is derived from the creator's device id, its key and the nonce, so anyone holding the
  // genesis can recompute it. Another key in the same place gives another id.
  EXPECT_EQ(tl::team_id_hex(g.by, alice.key_b64(), nonce), team);
  EXPECT_EQ(team.size(), 32u);
  EXPECT_NE(tl::team_id_hex(g.by, bob.key_b64(), nonce), team);
  EXPECT_TRUE(verify(log.recs.at(genesis_id)));
}

TEST_F(RecordTest, ReceivedRecordChecks) {
  const auto good = bob.make(&log, genesis_id, team, channel_op());
  ASSERT_TRUE(verify(good.rec));
  EXPECT_EQ(verify(good.rec)->id, good.id);
  // Expired 10 seconds before the record is made. `make` still signs it, so the refusal has to
  // come from the receiving side.
  const Device expired_dev = [&] {
    Device d = device(home, "carol", "d1", 0xC3);
    d.att = home.attest("carol", "d1", d.auth, kNowMs / 1000 - 1000, kNowMs / 1000 - 10);
    return d;
  }();
  // Holds for 10 seconds past the tests' clock. A record stamped within that time must still pass
  // when read 100 seconds later, so expiry is not judged by the reader's clock alone.
  const Device lapsed = [&] {
    Device d = device(home, "carol", "d2", 0xC5);
    d.att = home.attest("carol", "d2", d.auth, kNowMs / 1000 - 1000, kNowMs / 1000 + 10);
    return d;
  }();
  // The home key really signed this attestation, but `lookup` knows only "k1", so asking for "k9"
  // gives not_found.
  const Device unknown_kid = [&] {
    Device d = device(home, "dave", "d1", 0xC4);
    d.att = home.attest("dave", "d1", d.auth, kNowMs / 1000 - 1000, kNowMs / 1000 + 1000, "k9");
    return d;
  }();
  // Signs again after the change, so the signature matches and only the changed field can cause a
  // refusal.
  auto with_body = [&](std::function<void(zc::Body&)> change) {
    zc::Body b = body_of(good.rec);
    change(b);
    return sign_body(bob, b);
  };
  // The team is set back after the change. A new nonce therefore no longer derives the id in the
  // body, which is what the wrong team id case needs.
  auto genesis_with = [&](std::function<void(zc::Body&, zc::Op::Genesis&)> change) {
    zc::Body b = body_of(log.recs.at(genesis_id));
    change(b, std::get<zc::Op::Genesis>(b.op.value));
    b.team = team;
    return sign_body(alice, b);
  };
  const std::string nonce64(64, 'f');
  const std::string team64 = tl::team_id_hex(alice.id(), alice.key_b64(), nonce64);
  struct Case {
    std::string name;
    zc::SignedRecord rec;
    bool ok;
    std::uint64_t now = kNowMs;
  };
  // A 64-byte signature is 88 characters of base64, hence the cases at 87, 89 and 88 + 113 = 201.
  // The two cases with a leading space differ: one puts a signature for the spaced text on the
  // good body, the other signs the spaced text correctly and is refused for its form alone.
  std::vector<Case> cases = {
      {"flipped body byte",
       [&] {
         // Flipping the lowest bit turns a digit into its neighbour, such as 8 into 9, so the body
         // still parses and only the signature can give the change away.
         auto r = good.rec;
         r.body[r.body.find("\"ts\":") + 6] ^= 1;
         return r;
       }(),
       false},
      {"signature over a re-serialisation", {good.rec.body, sign_text(bob, " " + good.rec.body).sig}, false},
      {"body not in the writer's byte form", sign_text(bob, " " + good.rec.body), false},
      {"wrong label",
       [&] {
         // This label is as long as the real one, 17 bytes with the newline, so only its content
         // differs.
         std::string msg = "ZOLT-TEAM-LOG-v2\n" + good.rec.body;
         auto sig = crypto::ed25519_sign(bob.auth.seed(), crypto::view(msg));
         return zc::SignedRecord{good.rec.body,
                                 zolt_proto::b64_encode(crypto::ByteView(sig.data(), sig.size()))};
       }(),
       false},
      {"signature of 87 characters", {good.rec.body, good.rec.sig.substr(0, 87)}, false},
      {"signature of 89 characters", {good.rec.body, good.rec.sig + "="}, false},
      {"signature of 201 characters", {good.rec.body, good.rec.sig + std::string(113, 'A')}, false},
      {"v 2", with_body([](zc::Body& b) { b.v = 2; }), false},
      {"another team", with_body([](zc::Body& b) { b.team = std::string(32, 'e'); }), false},
      {"body of 73728 bytes", sized(73728), true},
      {"body of 73729 bytes", sized(73729), false},
      {"by not the attested identity", with_body([](zc::Body& b) { b.by = "bob@home.example/d2"; }), false},
      {"by another account's attestation", with_body([&](zc::Body& b) { b.att = alice.att; }), false},
      {"unknown kid", unknown_kid.make(&log, genesis_id, team, channel_op()).rec, false},
      {"expired attestation", expired_dev.make(&log, genesis_id, team, channel_op()).rec, false},
      {"made while the attestation held", lapsed.make(&log, genesis_id, team, channel_op()).rec, true,
       kNowMs + 100'000},
      {"future ts checked at the present", lapsed.make(&log, genesis_id, team, channel_op(), kNowMs * 2).rec,
       false, kNowMs + 100'000},
      {"prev of 63 characters", with_body([](zc::Body& b) { b.prev.pop_back(); }), false},
      {"prev not hex", with_body([](zc::Body& b) { b.prev[0] = 'G'; }), false},
      {"prev empty on a change", with_body([](zc::Body& b) { b.prev.clear(); }), false},
      {"genesis with a prev", genesis_with([&](zc::Body& b, auto&) { b.prev = genesis_id; }), false},
      {"genesis with a wrong team id",
       genesis_with([](zc::Body&, auto& g) { g.nonce = std::string(32, 'b'); }), false},
      {"genesis name of spaces", genesis_with([](zc::Body&, auto& g) { g.name = " \u00a0 "; }), false},
      {"genesis name of 81", genesis_with([](zc::Body&, auto& g) { g.name = std::string(81, 'n'); }), false},
      {"genesis name of 80", genesis_with([](zc::Body&, auto& g) { g.name = std::string(80, 'n'); }), true},
      {"genesis topic of 251", genesis_with([](zc::Body&, auto& g) { g.topic = std::string(251, 't'); }),
       false},
      {"genesis topic on two lines", genesis_with([](zc::Body&, auto& g) { g.topic = "a\nb"; }), false},
  };
  {
    // A nonce of 64 characters: its own team id.
    zc::Body b = body_of(log.recs.at(genesis_id));
    std::get<zc::Op::Genesis>(b.op.value).nonce = nonce64;
    b.team = team64;
    auto r = sign_body(alice, b);
    EXPECT_TRUE(tl::verify_received(r, team64, kNowMs, home.lookup())) << "nonce of 64";
    // The team id is derived again for the longer nonce, leaving the length of 65 as the only
    // reason to refuse.
    std::get<zc::Op::Genesis>(b.op.value).nonce.push_back('f');
    b.team = tl::team_id_hex(alice.id(), alice.key_b64(), std::get<zc::Op::Genesis>(b.op.value).nonce);
    EXPECT_FALSE(tl::verify_received(sign_body(alice, b), b.team, kNowMs, home.lookup())) << "nonce of 65";
  }
  for (const auto& c : cases) EXPECT_EQ(verify(c.rec, c.now).has_value(), c.ok) << c.name;
}
