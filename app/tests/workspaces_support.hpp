// Devices of the workspace tests that run their sync rounds one at a time (no background loop), so
// a test counts rounds, and that can be started again on their state file and vault key.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server_support.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/client.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/sync/round.hpp"

namespace workspaces_test {

struct Person {
  Person(app_test::Server& server, const std::filesystem::path& dir, const std::string& prefix)
      : name(server.new_account(prefix)),
        id(name + "@zolt.test"),
        data(dir / name),
        device(std::make_unique<app_test::Device>(server, data)) {
    EXPECT_EQ(device->sign_in(name), "null");
    keys = device->keys;
  }
  // Started again on its state file; with `loop`, running its background sync loop from then on.
  void restart(app_test::Server& server, bool loop = false) {
    device.reset();
    device = std::make_unique<app_test::Device>(server, data, keys, loop);
    EXPECT_TRUE(device->status()["signed_in"].get<bool>());
  }
  // One sync round, as the background loop runs it.
  void round() {
    auto session = device->backend->state().current_session();
    ASSERT_TRUE(session) << session.error();
    auto events = zolt_client::sync_round(*session, 0, zolt_client::standard_round());
    EXPECT_TRUE(events) << name << ": " << events.error().to_string();
  }
  [[nodiscard]] app::Answer call(std::string_view command,
                                 const nlohmann::json& args = nlohmann::json::object()) {
    return device->call(command, args);
  }
  nlohmann::json teams() {
    auto a = device->call("teams");
    return a ? nlohmann::json::parse(*a) : nlohmann::json::array();
  }
  nlohmann::json team(const std::string& id) {
    auto a = device->call("team", {{"team", id}});
    return a ? nlohmann::json::parse(*a) : nlohmann::json();
  }
  nlohmann::json channel(const std::string& team_id, const std::string& name) {
    const auto v = team(team_id);
    if (v.is_object())
      for (const auto& c : v["channels"])
        if (c["name"] == name) return c;
    return nullptr;
  }

  std::string name, id;
  std::filesystem::path data;
  std::shared_ptr<app_test::FakeStore> keys;
  std::unique_ptr<app_test::Device> device;
};

inline void rounds(const std::vector<Person*>& people, int n) {
  for (int i = 0; i < n; ++i)
    for (Person* p : people) p->round();
}

// `owner`'s workspace "Ops" with `others`, every device holding its log and "general"; its id.
inline std::string workspace(Person& owner, const std::vector<Person*>& others) {
  std::vector<std::string> accounts;
  for (Person* p : others) accounts.push_back(p->id);
  auto made = owner.call("team_create", {{"name", "Ops"}, {"topic", ""}, {"accounts", accounts}});
  EXPECT_TRUE(made) << made.error();
  if (!made) return "";
  const std::string team = nlohmann::json::parse(*made)["id"];
  std::vector<Person*> everyone{&owner};
  everyone.insert(everyone.end(), others.begin(), others.end());
  for (int i = 0; i < 6; ++i) {
    rounds(everyone, 1);
    bool all = true;
    for (Person* p : everyone) {
      const auto g = p->channel(team, "general");
      all = all && g.is_object() && g["joined"] == true && p->team(team)["enforced"] == true;
    }
    if (all) return team;
  }
  ADD_FAILURE() << "the workspace did not reach everyone";
  return team;
}

// Posts `payload` as it is into the conversation from the person's device, the lock let go at
// the network as every sender does: what a peer's own build might send.
inline void post_raw(Person& p, const std::string& id, const std::string& payload) {
  auto session = p.device->backend->state().current_session();
  ASSERT_TRUE(session) << session.error();
  std::lock_guard lock(session->state->lock);
  zolt_client::State& state = session->state->state;
  zolt_client::ReleaseAtNetwork release(state);
  auto group = zolt_client::load_group(state, id);
  ASSERT_TRUE(group) << group.error().to_string();
  auto sent = zolt_client::post_to_conversation(state, *session->client, **group, crypto::view(payload));
  ASSERT_TRUE(sent) << sent.error().to_string();
}

}  // namespace workspaces_test
