/*
 * Checks capability derivation, the sealed send with its signed fallback, and the registration of
 * hashes, against a fake group engine and a loopback HTTP server. The server records each request,
 * so the tests judge the routes by targets, headers and bodies as well as by the returned results.
 * The registration tests share a fixture whose state lives through several rounds, and each round
 * builds on what the one before it noted. Counts of requests and group loads show the work a round
 * leaves out.
 */
#include "zolt_client/sealed/sealed.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "../../tests/support/fake_mls.hpp"
#include "../../tests/support/loopback_server.hpp"
#include "crypto/crypto.hpp"
#include "jsonrec/source.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_proto/encoding.hpp"
#include "zolt_testing/temp_dir.hpp"

namespace zolt_client::sealed {
namespace {

using testing::CannedReply;
using testing::FakeConversation;
using testing::FakeGroup;
using testing::LoopbackServer;
using testing::SeenRequest;

net::Client client_for(const LoopbackServer& s) {
  return net::Client(s.base(), "alice@home.test/laptop", net::api_http_client(),
                     *zolt_proto::signing_key_from_bytes(crypto::Bytes(32, 1)));
}

// Fits the signed send's body, where `to` is a list of plain names; in the sealed body each entry
// is an object with `device` and `cap`.
std::vector<std::string> sent_to(const SeenRequest& r) {
  auto v = jsonrec::parse_value(r.body);
  return (*v)["to"].get<std::vector<std::string>>();
}

// What the product derives, not what the stand-in exporter does: the capability is the group's
// exporter under the sealed-sender label with the recipient device as context, and its hash is
// the one the server compares (base64 of SHA-256 over the capability label, a NUL byte and the
// capability).
TEST(SealedSend, CapabilityIsTheGroupExporterAndItsHashTheServers) {
  // The first two values are the group's id and its epoch.
  FakeConversation group({{1, 2}, 5, {}});
  for (const std::string device : {"carol@home.test/x", "carol@home.test/y"}) {
    auto cap = capability(group, device);
    ASSERT_TRUE(cap) << cap.error();
    // The label is spelled out here and not taken from the product's constant, so a change of that
    // constant fails the test.
    EXPECT_EQ(*cap, group.export_secret("ZOLT-SEALED-SENDER-v1", crypto::view(device), 32).value());
    crypto::Bytes hashed = crypto::to_bytes("ZOLT-SEALED-CAP-v1");
    hashed.push_back(0);
    hashed.insert(hashed.end(), cap->begin(), cap->end());
    EXPECT_EQ(capability_hash(*cap), zolt_proto::b64_encode(crypto::sha256(hashed)));
  }
  // The export fails for this group, and `capability` must pass the engine's reason on as a crypto
  // error.
  FakeConversation inactive({{1, 2}, 5, {}, false, true});
  auto failed = capability(inactive, "carol@home.test/x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "crypto: mls: group is inactive");
}

// Every member derives the same capability for a device; it changes with the epoch and differs
// between devices.
TEST(SealedSend, CapabilitiesAgreeAndChangeWithTheEpoch) {
  // `a` and `b` are separate objects with equal id and epoch, like two members of one group;
  // `later` differs only in its epoch.
  FakeConversation a({{1, 2}, 5, {}}), b({{1, 2}, 5, {}}), later({{1, 2}, 6, {}});
  EXPECT_EQ(*capability(a, "carol@home.test/x"), *capability(b, "carol@home.test/x"));
  EXPECT_NE(*capability(a, "carol@home.test/x"), *capability(later, "carol@home.test/x"));
  EXPECT_NE(*capability(a, "carol@home.test/x"), *capability(a, "carol@home.test/y"));
  // SHA-256 gives 32 bytes; padded base64 turns each started group of 3 into 4 characters, so 11
  // groups make 44.
  EXPECT_EQ(capability_hash(*capability(a, "x")).size(), 44u);
}

// Five replies serve three sends: the first takes two (sealed, then signed for position 1), the
// second takes one, as position 7 names nobody, and the third takes two (404, then signed to all).
TEST(SealedSend, RejectedRecipientsGoSigned) {
  std::vector<CannedReply> replies = {{200, R"({"queued":2,"rejected":[1,7]})"},
                                      {200, R"({"queued":1})"},
                                      {200, R"({"queued":3,"rejected":[7]})"},
                                      {404, ""},
                                      {200, R"({"queued":3})"}};
  std::size_t next = 0;
  LoopbackServer server([&](const SeenRequest&) { return replies[next++]; });
  auto client = client_for(server);
  FakeConversation group({{1}, 1, {}});
  const std::vector<std::string> to = {"b@h.test/1", "c@h.test/2", "d@h.test/3"};
  // An empty recipient list makes no request, so the first canned reply is still there for the
  // next send.
  EXPECT_TRUE(send(client, group, {}, crypto::to_bytes("m")));
  EXPECT_TRUE(server.requests().empty());
  ASSERT_TRUE(send(client, group, to, crypto::to_bytes("m")));
  ASSERT_TRUE(send(client, group, to, crypto::to_bytes("m")));
  ASSERT_TRUE(send(client, group, to, crypto::to_bytes("m")));  // 404: everything signed
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].target, "/v1/sealed/send");
  // The sealed request must not carry the headers that would name or prove the sending device.
  EXPECT_FALSE(seen[0].has("x-zolt-device"));
  EXPECT_FALSE(seen[0].has("x-zolt-sig"));
  auto body = *jsonrec::parse_value(seen[0].body);
  EXPECT_EQ(body["to"][1]["device"], "c@h.test/2");
  EXPECT_EQ(body["to"][1]["cap"], zolt_proto::b64_encode(*capability(group, "c@h.test/2")));
  // The single byte of "m" encodes to two characters and two padding signs.
  EXPECT_EQ(body["payload"], "bQ==");
  EXPECT_EQ(seen[1].target, "/v1/send");
  EXPECT_TRUE(seen[1].has("x-zolt-sig"));
  EXPECT_EQ(sent_to(seen[1]), std::vector<std::string>{"c@h.test/2"});
  EXPECT_EQ(seen[2].target, "/v1/sealed/send");
  EXPECT_EQ(seen[3].target, "/v1/sealed/send");
  EXPECT_EQ(seen[4].target, "/v1/send");
  EXPECT_EQ(sent_to(seen[4]), to);
}

// The only request is the signed one, and its failure is the result: with no capability there is
// no sealed attempt before it and no second road after it.
TEST(SealedSend, NoCapabilityMeansSignedToAll) {
  LoopbackServer server([](const SeenRequest&) { return CannedReply{500, R"({"error":"down"})"}; });
  auto client = client_for(server);
  FakeGroup g{{1}, 1, {}};
  g.export_fails = true;
  auto r = send(client, FakeConversation(g), {"b@h.test/1"}, crypto::to_bytes("m"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "server error 500: down");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/v1/send");
}

// Holds a state with three active conversations, of which two have ids that decode to a group, so
// a full first round registers two hashes.
class RegisterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_sink([this](log::Level, std::string_view, std::string_view t) { lines_.emplace_back(t); });
    mls_ = std::make_shared<testing::FakeMls>();
    st_.device_id = "alice@home.test/laptop";
    st_.auth_secret = crypto::to_secret(crypto::Bytes(32, 1));
    st_.mls = mls_;
    st_.file = StateFile::create(dir_, crypto::Bytes(32, 2));
    activate("0a0b");
    activate("0c");
    activate("abc");  // odd length: never registered
  }
  // The sink captures `this`; left in place, it would write into `lines_` after the fixture is
  // gone.
  void TearDown() override { log::set_sink(nullptr); }
  // Also puts the group back at epoch 1, even when the conversation is being made inactive. An id
  // that does not decode gets a conversation but no group.
  void activate(const std::string& id, bool active = true) {
    st_.conversations[id].active = active;
    if (auto bytes = zolt_proto::hex_decode(id)) mls_->groups[*bytes] = {*bytes, 1, {}};
  }
  std::vector<std::string> caps_of(const SeenRequest& r) {
    return (*jsonrec::parse_value(r.body))["caps"].get<std::vector<std::string>>();
  }

  // Declared before `dir_`, which is initialised from it: members are set up in order of
  // declaration.
  zolt_testing::TempDir temp_{"zolt-sealed"};
  std::filesystem::path dir_ = temp_.path();
  std::shared_ptr<testing::FakeMls> mls_;
  State st_;
  std::vector<std::string> lines_;
};

TEST_F(RegisterTest, RegistersOnlyWhenTheSetChanges) {
  // The server's handler reads this by reference, so the test changes the answers between rounds
  // by assigning to it.
  int status = 200;
  LoopbackServer server([&](const SeenRequest&) {
    return CannedReply{status, status == 200 ? "" : R"({"error":"busy"})"};
  });
  auto client = client_for(server);

  register_caps(st_, client);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/v1/sealed/caps");
  EXPECT_TRUE(server.requests()[0].has("x-zolt-sig"));
  auto first = caps_of(server.requests()[0]);
  EXPECT_EQ(first.size(), 2u);
  EXPECT_TRUE(std::is_sorted(first.begin(), first.end()));
  EXPECT_EQ(st_.sealed.current.size(), 2u);
  EXPECT_TRUE(st_.file->exists()) << "a successful registration is saved";

  register_caps(st_, client);
  EXPECT_EQ(server.requests().size(), 1u) << "unchanged set: no request";

  // A new epoch: the old hash stays registered beside the new one.
  mls_->groups[crypto::Bytes{0x0a, 0x0b}].epoch = 2;
  register_caps(st_, client);
  ASSERT_EQ(server.requests().size(), 2u);
  // Two current hashes and the one that "0a0b" had in epoch 1 make three.
  EXPECT_EQ(caps_of(server.requests()[1]).size(), 3u);
  EXPECT_EQ(st_.sealed.previous.size(), 1u);

  // A server error is a warning; the same list goes again next round.
  activate("0c", false);
  status = 503;
  const std::string registered = st_.sealed.registered;
  register_caps(st_, client);
  // The round has already dropped "0c" from its notes, but the unchanged digest is what makes the
  // next round ask again.
  EXPECT_EQ(st_.sealed.registered, registered);
  ASSERT_FALSE(lines_.empty());
  EXPECT_EQ(lines_.back(), "sealed: capability registration failed (will retry): server error 503: busy");
  status = 200;
  register_caps(st_, client);
  ASSERT_EQ(server.requests().size(), 4u);
  EXPECT_EQ(caps_of(server.requests()[2]), caps_of(server.requests()[3]));
  // "0c" is gone; what remains is the epoch 2 hash of "0a0b" and its earlier one from epoch 1.
  EXPECT_EQ(caps_of(server.requests()[3]).size(), 2u) << "a left conversation loses both hashes";
  EXPECT_FALSE(st_.sealed.current.contains("0c"));

  // No active conversation: one empty registration, then silence.
  activate("0a0b", false);
  // The first of these rounds registers the empty list and notes its digest; the second finds the
  // same digest and stops before the network.
  register_caps(st_, client);
  register_caps(st_, client);
  ASSERT_EQ(server.requests().size(), 5u);
  EXPECT_TRUE(caps_of(server.requests()[4]).empty());
  EXPECT_TRUE(st_.sealed.current.empty());
  EXPECT_TRUE(st_.sealed.previous.empty());
}

// A round in which no group moved to another epoch loads none of them: the capabilities noted
// with their epochs stand. A group that moved on is loaded, alone.
TEST_F(RegisterTest, LoadsOnlyTheGroupsThatMovedOn) {
  LoopbackServer server([&](const SeenRequest&) { return CannedReply{200, ""}; });
  auto client = client_for(server);
  register_caps(st_, client);
  EXPECT_EQ(mls_->loads, 2u);
  // A copy, so that later rounds cannot change what they are compared with.
  const auto noted = st_.sealed.current;
  register_caps(st_, client);
  EXPECT_EQ(mls_->loads, 2u);
  EXPECT_EQ(st_.sealed.current, noted);
  // Changes the epoch in the fake engine alone; the round has to notice it by comparing with the
  // epoch noted for "0c".
  mls_->groups[crypto::Bytes{0x0c}].epoch = 2;
  register_caps(st_, client);
  // One load more than the two of the first round: "0a0b" is still at its noted epoch and is
  // skipped.
  EXPECT_EQ(mls_->loads, 3u);
  EXPECT_EQ(st_.sealed.current.at("0c").epoch, 2u);
  EXPECT_EQ(st_.sealed.current.at("0a0b"), noted.at("0a0b"));
}

}  // namespace
}  // namespace zolt_client::sealed
