// A device's whole data folder put back from a copy taken some texts ago, through the commands
// against the test server: shared by the backend tests (a stand-in keystore) and the desktop
// tests (gnome-keyring, and no session bus at all).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server_support.hpp"
#include "zolt_client/net/calls.hpp"
#include "zolt_client/state/age.hpp"
#include "zolt_client/sync/round.hpp"

namespace older_copy {

namespace fs = std::filesystem;
using app_test::Device;
using app_test::Server;

// A start of the program over a data folder.
using Start = std::function<std::unique_ptr<Device>(const fs::path& data)>;
// The starts of one person's device, with a keystore of its own.
using Starts = std::function<Start()>;

struct Person {
  Person(Server& server, const fs::path& root, const std::string& prefix, Start start_with)
      : name(server.new_account(prefix)), data(root / name), start(std::move(start_with)) {
    device = start(data);
    EXPECT_EQ(device->sign_in(name), "null");
    id = device->status()["device"];
  }
  void stop() { device.reset(); }
  // A new start: the page's first `status` opens the saved session. Its answer.
  nlohmann::json restart() {
    device.reset();
    device = start(data);
    return device->status();
  }
  std::string user() const { return name + "@zolt.test"; }

  std::string name, id;
  fs::path data;
  Start start;
  std::unique_ptr<Device> device;
};

// One sync round as the background loop runs it: its alerts, or why it failed.
inline std::expected<std::vector<std::string>, std::string> round_alerts(Device& d) {
  auto events = app_test::sync_once(d);
  if (!events) return std::unexpected(std::move(events.error()));
  return app_test::alerts(*events);
}

using app_test::read_bodies;

inline int count_of(const std::vector<std::string>& list, const std::string& text) {
  return static_cast<int>(std::count(list.begin(), list.end(), text));
}

// `reader` takes rounds until nothing more comes; every alert of them.
inline std::vector<std::string> read_all(Device& reader) {
  std::vector<std::string> alerts;
  for (int i = 0; i < 50; ++i) {
    auto got = round_alerts(reader);
    EXPECT_TRUE(got) << got.error();
    if (!got) break;
    alerts.insert(alerts.end(), got->begin(), got->end());
    auto session = reader.backend->state().current_session();
    if (!session) break;
    // The inbox is empty once a round with nothing to apply saw it so.
    auto inbox = zolt_client::net::fetch_inbox(*session->client, 0);
    if (inbox && inbox->items.empty()) break;
  }
  return alerts;
}

inline std::string start_direct(Person& from, Person& to) {
  auto a = from.device->call("start_conversation", {{"accounts", {to.user()}}, {"title", ""}});
  EXPECT_TRUE(a) << a.error();
  return a ? nlohmann::json::parse(*a).get<std::string>() : std::string();
}

inline void send_texts(Person& from, const std::string& conversation, const std::string& prefix, int n) {
  for (int i = 0; i < n; ++i) {
    auto a = from.device->call("send_text",
                               {{"conversation", conversation}, {"text", prefix + std::to_string(i)}});
    ASSERT_TRUE(a) << prefix << i << ": " << a.error();
  }
}

// Copies of the folder's files as they are now (the program stopped).
inline void copy_folder(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

// Ann's folder, copied `texts_ago` texts before she stops (and `read_ago` texts of bob's she read),
// is put back whole; she starts again, is told her data is older, and the `next` texts she sends
// all reach bob (none refused at his end as a message generation already used), as his reach her.
inline void put_back_whole(Server& server, const fs::path& root, const Starts& starts, int texts_ago,
                           int next, int read_ago = 0) {
  Person ann(server, root, "ann", starts()), bob(server, root, "bob", starts());
  const std::string id = start_direct(ann, bob);
  ASSERT_FALSE(id.empty());
  send_texts(ann, id, "before ", 2);
  EXPECT_EQ(read_all(*bob.device), std::vector<std::string>{});

  ann.stop();
  const fs::path copy = root / (ann.name + "-copy");
  copy_folder(ann.data, copy);
  ASSERT_FALSE(ann.restart()["older_copy"].get<bool>());
  send_texts(ann, id, "since the copy ", texts_ago);
  EXPECT_EQ(read_all(*bob.device), std::vector<std::string>{});
  if (texts_ago > 0) EXPECT_EQ(count_of(read_bodies(*bob.device, id), "since the copy 0"), 1);
  send_texts(bob, id, "read since the copy ", read_ago);
  EXPECT_EQ(read_all(*ann.device), std::vector<std::string>{});
  if (read_ago > 0) EXPECT_EQ(count_of(read_bodies(*ann.device, id), "read since the copy 0"), 1);

  ann.stop();
  copy_folder(copy, ann.data);
  (void)ann.restart();
  auto alerts = round_alerts(*ann.device);
  ASSERT_TRUE(alerts) << alerts.error();
  EXPECT_EQ(count_of(*alerts, std::string(zolt_client::kOlderCopyText)), 1);
  auto status = ann.device->status();
  EXPECT_TRUE(status["signed_in"].get<bool>());
  EXPECT_TRUE(status["older_copy"].get<bool>());
  // What ann sent since the copy is not in the copy.
  EXPECT_EQ(count_of(read_bodies(*ann.device, id), "since the copy 0"), 0);

  send_texts(ann, id, "after the restore ", next);
  EXPECT_EQ(read_all(*bob.device), std::vector<std::string>{}) << "refused at bob's end";
  const auto got = read_bodies(*bob.device, id);
  for (int i = 0; i < next; ++i)
    EXPECT_EQ(count_of(got, "after the restore " + std::to_string(i)), 1) << "lost: after the restore " << i;

  // Both ways: bob's answer reaches the restored device.
  ASSERT_TRUE(bob.device->call("send_text", {{"conversation", id}, {"text", "from bob"}}));
  EXPECT_EQ(read_all(*ann.device), std::vector<std::string>{});
  EXPECT_EQ(count_of(read_bodies(*ann.device, id), "from bob"), 1);

  // The next start finds the data as new as what the device did.
  EXPECT_FALSE(ann.restart()["older_copy"].get<bool>());
  EXPECT_EQ(read_all(*ann.device), std::vector<std::string>{});
  EXPECT_FALSE(ann.device->status()["older_copy"].get<bool>());
  send_texts(ann, id, "after the next start ", 1);
  EXPECT_EQ(read_all(*bob.device), std::vector<std::string>{});
  EXPECT_EQ(count_of(read_bodies(*bob.device, id), "after the next start 0"), 1);
}

}  // namespace older_copy
