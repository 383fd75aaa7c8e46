#pragma once
// A signed-in device's state over a data folder of its own (no server behind it), a second
// connection to its database for what a test reads or plants beside the session, the engine a
// restore rebuilds, and a text of bob's.

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "crypto/crypto.hpp"
#include "zolt_client/engine/mls_core.hpp"
#include "zolt_client/state/database.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_testing/temp_dir.hpp"

namespace zolt_client::state_test {

// The MLS engine of a restored state.
inline MlsRestoreWithKey engine() {
  return [](std::string_view id, crypto::ByteView key,
            crypto::ByteView blob) -> std::expected<std::shared_ptr<MlsAccess>, MlsError> {
    auto r = CoreMls::restore(id, key, blob);
    if (!r) return std::unexpected(r.error());
    return std::shared_ptr<MlsAccess>(*r);
  };
}

// A text of bob's phone.
inline Message message(std::string id, std::uint64_t ts, std::string body) {
  Message m;
  m.id = std::move(id);
  m.from = "bob@home.test/phone";
  m.body = std::move(body);
  m.ts = ts;
  return m;
}
inline Message message(std::string id, std::uint64_t ts) {
  std::string body = "text of " + id;
  return message(std::move(id), ts, std::move(body));
}

class SignedIn : public ::testing::Test {
 protected:
  explicit SignedIn(std::string folder) : temp_(std::move(folder)) {}

  // The device's keys and settings, before the test adds its history.
  void sign_in() {
    vault_ = crypto::random_bytes(32);
    auto mls = CoreMls::create("alice@home.test/laptop");
    ASSERT_TRUE(mls.has_value());
    st_.mls = *mls;
    st_.device_id = "alice@home.test/laptop";
    st_.auth_secret = crypto::to_secret(crypto::random_bytes(32));
    st_.attestation = {"{\"v\":1}", "k1", "c2ln"};
    st_.config = net::config_for("http://127.0.0.1:1", {});
    st_.file = StateFile::create(dir_, vault_);
  }

  std::unique_ptr<store::Connection> side() {
    auto c = store::Connection::open(database_path(dir_), store::database_key(vault_),
                                     store::Connection::Access::update);
    EXPECT_TRUE(c.has_value()) << c.error().to_string();
    return c ? std::move(*c) : nullptr;
  }

  zolt_testing::TempDir temp_;
  std::filesystem::path dir_ = temp_.path();
  crypto::Bytes vault_;
  State st_;
};

}  // namespace zolt_client::state_test
