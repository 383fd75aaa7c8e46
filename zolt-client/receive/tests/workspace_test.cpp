// Workspace payloads arriving through the workspace group: its signed log, with devices of two
// accounts against the test server.

#include <gtest/gtest.h>

#include "harness.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/payload/payload.hpp"
#include "zolt_client/send/start.hpp"
#include "zolt_client/team/log_exchange.hpp"
#include "zolt_client/team_log/record.hpp"
#include "zolt_proto/encoding.hpp"
#include "zolt_proto/signing.hpp"

namespace messaging_test {
namespace {

namespace client = zolt_client;
using client::ClientEvent;

// Alice's laptop made a workspace with Bob: its group carries the id its first log record names,
// and every other device joined it.
class Workspace : public TwoAccounts {
 protected:
  void SetUp() override {
    TwoAccounts::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // the code below would run on devices that were never set up.
    if (HasFatalFailure()) return;
    const client::State& s = laptop.state();
    auto key =
        zolt_proto::signing_key_from_bytes(crypto::ByteView(s.auth_secret.data(), s.auth_secret.size()));
    ASSERT_TRUE(key);
    // Kept in the fixture because the team id is derived from it together with the laptop's id and
    // public key; the genesis record must carry the same nonce to match that id.
    nonce = client::random_hex(16);
    team = client::team_log::team_id_hex(laptop.id(), zolt_proto::public_key_b64(*key), nonce);
    const auto group_id = zolt_proto::hex_decode(team);
    ASSERT_TRUE(group_id);
    auto started = client::start_conversation(laptop.state(), laptop.client(), client::Announcer{},
                                              {user(bob)}, "Acme", std::nullopt, crypto::ByteView(*group_id));
    ASSERT_TRUE(started) << started.error().to_string();
    ASSERT_EQ(started->id, team);
    // Each other device syncs here so that the events a test later collects do not include those
    // of joining the group.
    for (Device* d : others()) ASSERT_TRUE(sync(*d).errors.empty()) << d->id();
  }
  std::vector<Device*> others() { return {&phone, &desk, &bob_phone}; }

  std::string nonce, team;
};

// An event without a kind gives an empty string, so it still shows up in the comparison instead of
// vanishing.
std::vector<std::string> kinds(const std::vector<ClientEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.to_value().value("kind", ""));
  return out;
}

TEST_F(Workspace, ALogRecordPostedInTheGroupIsTakenByEveryOtherDevice) {
  client::Op genesis;
  genesis.value = client::Op::Genesis{nonce, "Acme", ""};
  auto appended = client::team_log::append(laptop.state(), laptop.client(), team, genesis);
  ASSERT_TRUE(appended) << appended.error().to_string();
  // Copied as the reference: one genesis record makes a chain of length 1, and every other device
  // must end up with an equal chain.
  const auto chain = laptop.state().teams.log.logs.at(team).chain;
  ASSERT_EQ(chain.size(), 1u);
  for (Device* d : others()) {
    Synced got = sync(*d);
    // The streamed message is evaluated only when the assertion fails, so front() is never called
    // on an empty error list.
    ASSERT_TRUE(got.errors.empty()) << d->id() << ": " << got.errors.front();
    EXPECT_EQ(kinds(got.events), (std::vector<std::string>{"team", "settings"})) << d->id();
    EXPECT_EQ(d->state().teams.log.logs.at(team).chain, chain) << d->id();
    EXPECT_EQ(d->state().conversations.at(team).kind, client::ConvKind::team) << d->id();
  }
}

}  // namespace
}  // namespace messaging_test
