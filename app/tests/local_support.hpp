// A signed-in device without a server: an in-memory session with a real MLS engine and a state
// file in a temporary folder, for the commands that only read or change the stored state.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <jsonrec/generic.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/lib/app.hpp"
#include "app/lib/dispatch.hpp"
#include "app_support.hpp"
#include "platform_support.hpp"
#include "support.hpp"
#include "zolt_client/attachments/format.hpp"
#include "zolt_client/attachments/store.hpp"
#include "zolt_client/engine/mls_core.hpp"
#include "zolt_client/net/request.hpp"
#include "zolt_client/state/client.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/state/state_file.hpp"
#include "zolt_proto/encoding.hpp"

namespace app_test {

struct LocalDevice {
  // `env`: the environment the backend reads (none given: the process's).
  explicit LocalDevice(std::string device = "ann@h.x/desk-000001", zolt_client::net::Environment env = {})
      : env_(std::move(env)) {
    zolt_client::State st;
    st.device_id = device;
    st.auth_secret = crypto::SecretBytes(32, 9);
    auto mls = zolt_client::CoreMls::create(device);
    if (!mls) throw std::runtime_error(mls.error().to_string());
    st.mls = *mls;
    const crypto::Bytes key(32, 7);
    st.file = zolt_client::StateFile::create(dir.path(), key);
    file = *st.file;
    // Nothing listens there: a command that reaches for the network fails at once.
    auto s = zolt_client::ClientHandle::create(std::move(st), "http://127.0.0.1:9");
    if (!s) throw std::runtime_error(s.error().to_string());
    shared = s->state;
    backend.state().session = *s;
  }

  zolt_client::State& state() { return shared->state; }
  [[nodiscard]] app::Answer call(std::string_view name,
                                 const nlohmann::json& args = nlohmann::json::object()) {
    return app_test::call(dispatcher, name, args.dump());
  }
  // The answer as JSON; a failure of the test when the command failed.
  nlohmann::json ok(std::string_view name, const nlohmann::json& args = nlohmann::json::object()) {
    auto a = call(name, args);
    if (!a) {
      ADD_FAILURE() << name << ": " << a.error();
      return nullptr;
    }
    return nlohmann::json::parse(*a);
  }
  // Whether a save was committed since the device was made (or since `forget_saves`).
  bool saved() const { return file && file->saves_committed() > forgotten_; }
  void forget_saves() { forgotten_ = file ? file->saves_committed() : 0; }
  // Until the work a command left running after its answer is done (a read mark's save and
  // sends), at most 30 s.
  void settle() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (backend.tasks().running() > 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  zolt_client::net::Environment env_;
  TempDir dir;
  TestHost host{dir.path()};
  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
  app::App backend{host,
                   {.environment = env_.empty() ? std::function<zolt_client::net::Environment()>()
                                                : [this] { return env_; },
                    .notifier = std::make_shared<RecordingNotifier>(),
                    .keys = std::make_shared<FakeStore>(),
                    .platform = platform}};
  app::Dispatcher dispatcher{backend};
  std::shared_ptr<zolt_client::SharedState> shared;
  std::optional<zolt_client::StateFile> file;  // the state's, shared with it

 private:
  std::uint64_t forgotten_ = 0;
};

// A message from bob in `conversation` whose attachment's sealed file is in the store, marked
// downloaded; the attachment as kept (none when it could not be sealed, which fails the test).
inline zolt_client::Attachment add_sealed(LocalDevice& d, const std::string& conversation,
                                          const std::string& message, std::string_view plain,
                                          const std::string& name = "notes.bin",
                                          const std::string& mime = "application/octet-stream") {
  namespace att = zolt_client::attachments;
  const std::string id = zolt_client::random_hex(32);
  const std::filesystem::path store = att::attachments_dir(d.state());
  std::filesystem::create_directories(store);
  auto sealed = att::seal_file(std::make_unique<att::MemorySource>(crypto::to_secret(crypto::view(plain))),
                               plain.size(), store / id);
  if (!sealed) {
    ADD_FAILURE() << sealed.error().to_string();
    return {};
  }
  zolt_client::Attachment a;
  a.id = id;
  a.key = zolt_proto::b64_encode(sealed->key);
  a.digest = sealed->digest;
  a.name = name;
  a.mime = mime;
  a.size = plain.size();
  a.ct = sealed->ct;
  a.downloaded = true;
  zolt_client::Message m;
  m.id = message;
  m.from = "bob@h.x/desk-000002";
  m.body = "[file: " + name + "]";
  m.ts = 1000;
  m.att = a;
  d.state().messages.append(conversation, m);
  return a;
}

// A message from bob's phone, at `ts`.
inline zolt_client::Message msg(std::string id, std::uint64_t ts, std::string body = "") {
  zolt_client::Message m;
  m.id = std::move(id);
  m.ts = ts;
  m.body = std::move(body);
  m.from = "bob@h.x/phone-000002";
  return m;
}

// The `key` of each entry of a command's list, in order.
inline std::vector<std::string> ids_of(const nlohmann::json& list, const char* key = "id") {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e[key]);
  return out;
}

}  // namespace app_test
