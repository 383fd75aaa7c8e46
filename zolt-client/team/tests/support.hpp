/*
 * Posts flow from the code under test through state.mls to RecordingMls, whose lookups each build
 * a new RecordingConversation that appends to one shared vector, and posted() then filters that
 * vector by tag. A lookup succeeds only for a group already in the engine's map, so with_group has
 * to run before the code that sends.
 */
#pragma once
// A device on a fixed clock whose groups "encrypt" by keeping the payload, so every post is
// recorded, and whose sends reach a loopback server that takes everything.

#include <jsonrec/generic.hpp>
#include <memory>
#include <string>
#include <vector>

#include "../../state_ops/tests/fixture.hpp"
#include "../../tests/support/fake_mls.hpp"
#include "../../tests/support/loopback_server.hpp"
#include "zolt_client/net/http.hpp"
#include "zolt_client/net/request.hpp"
#include "zolt_proto/encoding.hpp"
#include "zolt_proto/signing.hpp"

namespace team_test {

using namespace ops_test;
namespace zt = zolt_client::testing;

struct Posted {
  std::string conversation;  // lower-case hex of the group id
  nlohmann::json payload;
};

class RecordingConversation : public zt::FakeConversation {
 public:
  // The base gets a copy of g, so g.id is still whole when id_ is encoded from it; moving g into
  // the base would empty it first.
  RecordingConversation(zt::FakeGroup g, std::shared_ptr<std::vector<Posted>> posted, bool fails)
      : FakeConversation(g), id_(zolt_proto::hex_encode(g.id)), posted_(std::move(posted)), fails_(fails) {}
  [[nodiscard]] std::expected<crypto::Bytes, zolt_client::MlsError> encrypt(
      crypto::ByteView plaintext) override {
    // Checked before the push, so a failed encrypt leaves no record.
    if (fails_) return zt::fake_only();
    // The plaintext has to be JSON: parse throws on anything else instead of returning an
    // MlsError.
    posted_->push_back({id_, nlohmann::json::parse(plaintext.begin(), plaintext.end())});
    return crypto::Bytes(plaintext.begin(), plaintext.end());
  }

 private:
  std::string id_;
  // Shared with the engine, so the records outlive this short-lived conversation.
  std::shared_ptr<std::vector<Posted>> posted_;
  bool fails_;
};

class RecordingMls : public zt::FakeMls {
 public:
  std::shared_ptr<std::vector<Posted>> posted = std::make_shared<std::vector<Posted>>();
  // Copied into a conversation at lookup, so a change affects only those fetched afterwards.
  bool encrypt_fails = false;
  [[nodiscard]] std::expected<std::unique_ptr<zolt_client::MlsConversation>, zolt_client::MlsError>
  conversation(crypto::ByteView group_id) override {
    auto it = groups.find(crypto::Bytes(group_id.begin(), group_id.end()));
    if (it == groups.end()) return std::unexpected(std::string("no such conversation"));
    return std::make_unique<RecordingConversation>(it->second, posted, encrypt_fails);
  }
};

// Use a lower-case hex digit: hex_id('a') decodes to 16 bytes of 0xaa, and encodes back to the
// same text in Posted.
inline std::string hex_id(char c) {
  return std::string(32, c);
}

// The workspace, channel, conversation and member the tests share.
inline const std::string kTeam = hex_id('a');
inline const std::string kChan = hex_id('b');
inline const std::string kConv = hex_id('c');
inline constexpr std::string_view kBobPhone = "bob@home.test/phone";
inline constexpr std::string_view kBob = "bob@home.test";

class TeamTest : public OpsTest {
 protected:
  TeamTest() {
    state.mls = mls;
    state.auth_secret = crypto::SecretBytes(32, 3);
  }

  // A stored conversation with its group; `devices` are member identities (this device's among
  // them when it is in the group).
  ConversationInfo& with_group(const std::string& id, ConvKind kind, std::vector<std::string> devices) {
    std::vector<std::string> accounts;
    for (const auto& d : devices) accounts.push_back(d.substr(0, d.find('/')));
    std::sort(accounts.begin(), accounts.end());
    accounts.erase(std::unique(accounts.begin(), accounts.end()), accounts.end());
    std::sort(devices.begin(), devices.end());
    auto gid = zolt_proto::hex_decode(id).value();
    mls->groups[gid] = zt::FakeGroup{gid, 1, devices};
    return conv(id, kind, accounts);
  }
  // Payloads posted so far with tag `t`.
  std::vector<Posted> posted(std::string_view t) const {
    std::vector<Posted> out;
    // A payload without "t" counts as having an empty tag; one that is not a JSON object makes
    // value() throw.
    for (const auto& p : *mls->posted)
      if (p.payload.value("t", "") == t) out.push_back(p);
    return out;
  }
  std::vector<std::string> lines(const std::string& conversation) const {
    std::vector<std::string> out;
    for (const auto& m : state.messages.list(conversation))
      if (m.system) out.push_back(*m.system);
    return out;
  }

  std::shared_ptr<RecordingMls> mls = std::make_shared<RecordingMls>();
  // Declared before api, whose initializer calls server.base(): members are built in declaration
  // order.
  zt::LoopbackServer server{[](const zt::SeenRequest&) {
    return zt::CannedReply{200, R"({"queued":1,"rejected":[]})", {{"content-type", "application/json"}}};
  }};
  zolt_client::net::Client api{server.base(), std::string(kMyDevice), zolt_client::net::api_http_client(),
                               zolt_proto::signing_key_from_bytes(crypto::Bytes(32, 3)).value()};
};

}  // namespace team_test
