/*
 * Gives tests a client state whose time, account and device are the same in each run. The
 * constructor stops the clock at kNow and attaches the state file; a test then fills the state
 * through conv, add and workspace, and moves time with set_now. After an operation, events_of
 * picks one kind of event from the result, in order.
 */
#pragma once
// A client state on a fixed clock, with a state file in a fresh folder, and small builders.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "zolt_client/records/payload/events.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_proto/clock.hpp"
#include "zolt_testing/temp_dir.hpp"

namespace ops_test {

namespace fs = std::filesystem;
using namespace zolt_client;

inline constexpr std::uint64_t kNow = 1'800'000'000'000;  // unix milliseconds
inline constexpr std::string_view kMe = "me@home.test";
inline constexpr std::string_view kMyDevice = "me@home.test/laptop";

using TempDir = zolt_testing::TempDir;

class OpsTest : public ::testing::Test {
 protected:
  OpsTest() : clock_(static_cast<std::int64_t>(kNow)) {
    state.device_id = std::string(kMyDevice);
    state.file = StateFile::create(dir.path(), crypto::Bytes(32, 7));
  }

  // A second call with the same id overwrites kind, members and active but leaves other fields,
  // such as unread, as they were.
  ConversationInfo& conv(const std::string& id, ConvKind kind = ConvKind::group,
                         std::vector<std::string> members = {"me@home.test", "bob@home.test"}) {
    auto& c = state.conversations[id];
    c.id = id;
    c.kind = kind;
    c.members = std::move(members);
    c.active = true;
    return c;
  }
  void add(const std::string& conversation, Message m) { state.messages.append(conversation, std::move(m)); }
  static Message msg(std::string id, std::string from = "bob@home.test/phone", std::string body = "hello") {
    Message m;
    m.id = std::move(id);
    m.from = std::move(from);
    m.body = std::move(body);
    m.ts = kNow - 1000;
    return m;
  }
  // A governed workspace `team` with the given channel rules.
  LogState& workspace(const std::string& team) {
    auto& log = state.teams.log.logs[team];
    log.chain = {"genesis"};
    return log.state;
  }
  void set_now(std::uint64_t ms) { clock_.set_ms(static_cast<std::int64_t>(ms)); }

  // Declaration order matters: members are destroyed in reverse, so state is gone before dir is,
  // and the clock outlives both.
  zolt_proto::FixedClock clock_;
  TempDir dir;
  State state;
};

template <class Kind>
std::vector<Kind> events_of(const std::vector<ClientEvent>& events) {
  std::vector<Kind> out;
  for (const auto& e : events)
    if (auto* k = std::get_if<Kind>(&e.value)) out.push_back(*k);
  return out;
}

}  // namespace ops_test
