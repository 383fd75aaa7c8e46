#pragma once
// Several client states in one process, each with its own clock offset, whose posts travel
// through a seeded scheduler to the other member devices of the conversation: every copy gets a
// delay from the delay model its batch drew, and copies are reordered by those delays, doubled,
// held back by partitions or (log messages only) lost. The groups "encrypt" by keeping the
// payload and the server takes every send, so what a device posted is exactly what the others
// receive. Received payloads reach the workspace operations the messaging layer hands them to.

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../../state_ops/tests/fixture.hpp"
#include "../../team_log/tests/harness.hpp"
#include "../../tests/support/fake_mls.hpp"
#include "../../tests/support/loopback_server.hpp"
#include "zolt_client/net/http.hpp"
#include "zolt_client/net/request.hpp"
#include "zolt_client/records/payload/payload.hpp"
#include "zolt_client/state/governance.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/team/directory.hpp"
#include "zolt_client/team/log_exchange.hpp"
#include "zolt_client/team/meta.hpp"
#include "zolt_client/team/team_people.hpp"
#include "zolt_proto/clock.hpp"
#include "zolt_proto/encoding.hpp"

namespace devices_test {

namespace zc = zolt_client;
namespace zt = zolt_client::testing;
namespace tl = zolt_client::team_log;
namespace flows = zolt_client::team::log_flows;
using team_log_test::Device;
using team_log_test::Home;

// A message as it left its device.
struct Post {
  std::size_t from = 0;
  std::string conversation;
  std::vector<std::uint8_t> bytes;
};

class PostingConversation : public zt::FakeConversation {
 public:
  PostingConversation(zt::FakeGroup g, std::size_t self, std::vector<Post>* out)
      : FakeConversation(g), id_(zolt_proto::hex_encode(g.id)), self_(self), out_(out) {}
  [[nodiscard]] std::expected<crypto::Bytes, zc::MlsError> encrypt(crypto::ByteView plaintext) override {
    out_->push_back({self_, id_, std::vector<std::uint8_t>(plaintext.begin(), plaintext.end())});
    return crypto::Bytes(plaintext.begin(), plaintext.end());
  }

 private:
  std::string id_;
  std::size_t self_;
  std::vector<Post>* out_;
};

class PostingMls : public zt::FakeMls {
 public:
  PostingMls(std::size_t self, std::vector<Post>* out) : self_(self), out_(out) {}
  [[nodiscard]] std::expected<std::unique_ptr<zc::MlsConversation>, zc::MlsError> conversation(
      crypto::ByteView group_id) override {
    auto it = groups.find(crypto::Bytes(group_id.begin(), group_id.end()));
    if (it == groups.end()) return std::unexpected(std::string("no such conversation"));
    return std::make_unique<PostingConversation>(it->second, self_, out_);
  }

 private:
  std::size_t self_;
  std::vector<Post>* out_;
};

// One device: its state on its own clock offset.
struct Node {
  explicit Node(Device d) : who(std::move(d)) {}
  Device who;
  std::int64_t skew_ms = 0;
  ops_test::TempDir dir;
  zc::State state;
  std::shared_ptr<PostingMls> mls;
  std::unique_ptr<zc::net::Client> api;
};

// How long the copies of one batch take: each batch draws one model.
struct DelayModel {
  std::uint64_t base = 0;      // every copy
  std::uint64_t spread = 0;    // plus uniform 0..spread
  std::uint64_t straggle = 0;  // one copy in `straggle_one_in` waits this long on top
  unsigned straggle_one_in = 0;
};

inline const std::vector<DelayModel>& delay_models() {
  static const std::vector<DelayModel> models = {
      {5, 20, 0, 0},       // quick and nearly in order
      {50, 1500, 0, 0},    // widely reordered
      {10, 100, 8000, 3},  // a few copies much later
      {2000, 500, 0, 0},   // all late together
  };
  return models;
}

struct Faults {
  unsigned drop_log_percent = 0;  // log messages only: the log repairs losses itself
  unsigned duplicate_percent = 0;
};

class Network {
 public:
  Network(std::uint64_t seed, std::uint64_t start_ms)
      : rng_(seed), now_(start_ms), clock_(static_cast<std::int64_t>(start_ms)) {}

  Home home;
  std::vector<std::unique_ptr<Node>> nodes;
  Faults faults;
  // Copies that crossed a partition or were lost, for the scenarios' own checks.
  std::size_t held_back = 0, lost = 0, doubled = 0;

  std::mt19937_64& rng() { return rng_; }
  std::uint64_t now() const { return now_; }

  std::size_t add(const std::string& user, const std::string& device_name, std::int64_t skew_ms) {
    const auto fill = static_cast<std::uint8_t>(0x20 + nodes.size());
    auto n = std::make_unique<Node>(team_log_test::device(home, user, device_name, fill));
    n->skew_ms = skew_ms;
    n->mls = std::make_shared<PostingMls>(nodes.size(), &outbox_);
    zc::State& st = n->state;
    st.device_id = n->who.id();
    st.auth_secret = crypto::SecretBytes(n->who.auth.seed().begin(), n->who.auth.seed().end());
    st.attestation = n->who.att;
    st.home_keys[std::string(team_log_test::kHome)] = home.keys;
    st.mls = n->mls;
    st.file = zc::StateFile::create(n->dir.path(), crypto::Bytes(32, 7));
    n->api = std::make_unique<zc::net::Client>(server_.base(), n->who.id(), zc::net::api_http_client(),
                                               team_log_test::key_from(fill));
    nodes.push_back(std::move(n));
    return nodes.size() - 1;
  }

  // A conversation of `kind` held by `members` (node indices), with the group on every one of them.
  void join(const std::string& id, zc::ConvKind kind, const std::vector<std::size_t>& members,
            std::optional<std::string> team = std::nullopt) {
    std::vector<std::string> devices, accounts;
    for (auto m : members) {
      devices.push_back(nodes[m]->who.id());
      accounts.push_back(nodes[m]->who.account());
    }
    std::sort(devices.begin(), devices.end());
    std::sort(accounts.begin(), accounts.end());
    accounts.erase(std::unique(accounts.begin(), accounts.end()), accounts.end());
    const auto gid = zolt_proto::hex_decode(id).value();
    for (auto m : members) {
      Node& n = *nodes[m];
      n.mls->groups[gid] = zt::FakeGroup{gid, 1, devices};
      auto& c = n.state.conversations[id];
      c.id = id;
      c.kind = kind;
      c.members = accounts;
      c.active = true;
      c.team = team;
      if (kind == zc::ConvKind::channel) c.public_ = true;
    }
    rosters_[id] = members;
  }

  // Runs `f` on node `i` with its clock; its posts enter the network.
  template <class F>
  auto on(std::size_t i, F&& f) {
    at(i);
    auto r = f(*nodes[i]);
    launch();
    return r;
  }

  // Delivers the next copy (by due time; the clock moves to it). False when none is in flight.
  bool step() {
    if (flights_.empty()) return false;
    auto next = std::min_element(flights_.begin(), flights_.end(),
                                 [](const Flight& a, const Flight& b) { return a.due < b.due; });
    Flight f = std::move(*next);
    flights_.erase(next);
    now_ = std::max(now_, f.due);
    if (!f.held && split_ && until_ > now_ && side(f.to) != side(f.post.from)) {
      // Held back once, to just after the partition ends, so it still arrives.
      f.held = true;
      f.due = until_ + 1 + rng_() % 200;
      ++held_back;
      flights_.push_back(std::move(f));
      return true;
    }
    deliver(f.to, f.post);
    return true;
  }

  // Moves time forward by `ms`, delivering what falls due on the way.
  void wait(std::uint64_t ms) {
    const std::uint64_t end = now_ + ms;
    while (true) {
      auto next = std::min_element(flights_.begin(), flights_.end(),
                                   [](const Flight& a, const Flight& b) { return a.due < b.due; });
      if (next == flights_.end() || next->due > end) break;
      step();
    }
    now_ = std::max(now_, end);
  }

  // Delivers everything in flight, and what that makes the devices post, until nothing moves.
  void settle(std::size_t limit = 200000) {
    for (std::size_t k = 0; k < limit && step(); ++k) {
    }
    ASSERT_TRUE(flights_.empty()) << "the network did not settle";
  }

  // Splits the devices in two (`left` and the rest) until `ms` from now.
  void partition(const std::set<std::size_t>& left, std::uint64_t ms) {
    split_ = true;
    left_ = left;
    until_ = now_ + ms;
  }
  void heal() { split_ = false; }

  std::size_t in_flight() const { return flights_.size(); }

 private:
  struct Flight {
    std::size_t to;
    Post post;
    std::uint64_t due;
    bool held = false;
  };

  int side(std::size_t node) const { return left_.contains(node) ? 0 : 1; }

  void at(std::size_t i) {
    const auto t = static_cast<std::int64_t>(now_) + nodes[i]->skew_ms;
    clock_.set_ms(t);
  }

  static bool is_log(const Post& p) {
    auto v = nlohmann::json::parse(p.bytes.begin(), p.bytes.end(), nullptr, false);
    return v.is_object() && v.value("t", "") == "team_log";
  }

  // Every post made since the last launch becomes one batch: copies to each other member device.
  void launch() {
    std::vector<Post> batch;
    batch.swap(outbox_);
    for (auto& p : batch) {
      const DelayModel& model = delay_models()[rng_() % delay_models().size()];
      const bool log = is_log(p);
      for (std::size_t to : rosters_[p.conversation]) {
        if (to == p.from) continue;
        if (log && faults.drop_log_percent && rng_() % 100 < faults.drop_log_percent) {
          ++lost;
          continue;
        }
        const int copies = faults.duplicate_percent && rng_() % 100 < faults.duplicate_percent ? 2 : 1;
        doubled += copies - 1;
        for (int c = 0; c < copies; ++c) {
          std::uint64_t delay = model.base + (model.spread ? rng_() % (model.spread + 1) : 0);
          if (model.straggle_one_in && rng_() % model.straggle_one_in == 0) delay += model.straggle;
          flights_.push_back({to, p, now_ + delay});
        }
      }
    }
  }

  // What the messaging layer does with a workspace payload from `from`'s device.
  void deliver(std::size_t to, const Post& p) {
    Node& n = *nodes[to];
    at(to);
    const std::string sender = nodes[p.from]->who.id();
    const std::string account = nodes[p.from]->who.account();
    auto read = zc::Payload::from_json(crypto::ByteView(p.bytes.data(), p.bytes.size()));
    ASSERT_TRUE(read) << "unreadable post";
    std::visit(
        [&](auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, zc::payload::TeamLog>) {
            auto r = flows::receive({n.state, p.conversation, std::string(account) + "/phone", account},
                                    *n.api, v.recs, v.want);
            EXPECT_TRUE(r) << r.error().to_string();
            // The round's step after its items: what the log made anew goes out.
            auto posted = flows::post_unsent(n.state, *n.api, p.conversation);
            EXPECT_TRUE(posted) << posted.error().to_string();
          } else if constexpr (std::is_same_v<V, zc::payload::Meta>) {
            zc::team::workspace_mode::apply_meta({n.state, p.conversation, sender, account}, v);
          } else if constexpr (std::is_same_v<V, zc::payload::TeamDir>) {
            zc::team::apply_directory({n.state, p.conversation, std::string(account) + "/phone", account},
                                      v.channels, v.added, v.removed);
          } else if constexpr (std::is_same_v<V, zc::payload::TeamProfile>) {
            if (auto prof = jsonrec::from_value<zc::MemberProfile>(v.profile))
              zc::team::team_people::apply_profile(
                  {n.state, p.conversation, std::string(account) + "/phone", account}, *prof, v.ts);
          } else if constexpr (std::is_same_v<V, zc::payload::Presence>) {
            zc::team::team_people::apply_presence(
                {n.state, p.conversation, std::string(account) + "/phone", account}, v.state, v.ts);
          }
        },
        read->value);
    launch();
  }

  std::mt19937_64 rng_;
  std::uint64_t now_;
  zolt_proto::FixedClock clock_;
  zt::LoopbackServer server_{[](const zt::SeenRequest&) {
    return zt::CannedReply{200, R"({"queued":1,"rejected":[]})", {{"content-type", "application/json"}}};
  }};
  std::vector<Post> outbox_;
  std::vector<Flight> flights_;
  std::map<std::string, std::vector<std::size_t>> rosters_;
  bool split_ = false;
  std::set<std::size_t> left_;
  std::uint64_t until_ = 0;
};

}  // namespace devices_test
