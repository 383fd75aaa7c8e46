// A home that attests devices, and devices that sign workspace records, for the log tests.
#pragma once

// Case tables spell out only the leading fields of a record.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <crypto/crypto.hpp>
#include <map>
#include <memory>
#include <string>
#include <zolt_proto/attestation.hpp>
#include <zolt_proto/encoding.hpp>
#include <zolt_proto/signing.hpp>

#include "zolt_client/team_log/record.hpp"

namespace team_log_test {

namespace zc = zolt_client;
namespace tl = zolt_client::team_log;

inline constexpr std::uint64_t kNowMs = 1'800'000'000'000;  // the tests' clock
inline constexpr std::string_view kHome = "home.example";

inline zolt_proto::SigningKey key_from(std::uint8_t fill) {
  return zolt_proto::signing_key_from_bytes(crypto::Bytes(32, fill)).value();
}

struct Home {
  zolt_proto::SigningKey key = key_from(0xA1);
  zolt_proto::HomeKeys keys{std::string(kHome), {{"k1", zolt_proto::public_key_b64(key)}}};

  // Attests `user`'s `device` with `auth` for [issued, expires] (unix seconds).
  zolt_proto::SignedAttestation attest(const std::string& user, const std::string& device,
                                       const zolt_proto::SigningKey& auth, std::uint64_t issued,
                                       std::uint64_t expires, std::string kid = "k1") const {
    zolt_proto::Attestation a;
    a.v = 1;
    a.home = std::string(kHome);
    a.user = user;
    a.user_id = 7;
    a.device = device;
    a.auth_key = zolt_proto::public_key_b64(auth);
    a.mls_key = zolt_proto::b64_encode(crypto::Bytes(32, 0x11));
    a.issued = issued;
    a.expires = expires;
    std::string body;
    a.serialize(body);
    auto sig = key.sign(zolt_proto::attestation_signing_text(body));
    return {body, std::move(kid), zolt_proto::b64_encode(crypto::ByteView(sig.data(), sig.size()))};
  }

  tl::HomeKeysFor lookup() const {
    return [this](const std::string& home,
                  const std::string& kid) -> std::expected<zolt_proto::HomeKeys, zc::Error> {
      if (home != keys.home) return std::unexpected(zc::Error::not_found());
      for (const auto& k : keys.keys)
        if (k.kid == kid) return keys;
      return std::unexpected(zc::Error::not_found());
    };
  }
};

struct Device {
  std::string user;  // "alice"
  std::string name;  // "d1"
  zolt_proto::SigningKey auth;
  zolt_proto::SignedAttestation att;

  std::string account() const { return user + "@" + std::string(kHome); }
  std::string id() const { return account() + "/" + name; }
  std::string key_b64() const { return zolt_proto::public_key_b64(auth); }

  tl::Made make(const zc::TeamLog* log, const std::string& prev, const std::string& team, const zc::Op& op,
                std::uint64_t now = kNowMs) const {
    auto m = tl::make_record_after(log, prev, team, id(), att, auth.seed(), op, now);
    EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().to_string());
    return m ? std::move(*m) : tl::Made{};
  }
};

inline Device device(const Home& home, const std::string& user, const std::string& name, std::uint8_t fill) {
  Device d{user, name, key_from(fill), {}};
  // Valid from long before the tests' clock, so records checked at the real clock pass too.
  d.att = home.attest(user, name, d.auth, 1'600'000'000, kNowMs / 1000 + 86400 * 365);
  return d;
}

inline zc::Op genesis_op(const std::string& nonce, const std::string& name = "Acme",
                         const std::string& topic = "") {
  zc::Op op;
  op.value = zc::Op::Genesis{nonce, name, topic};
  return op;
}

template <class T>
zc::Op op_of(T v) {
  zc::Op op;
  op.value = std::move(v);
  return op;
}

// A workspace created by `creator`: its team id and the genesis record inserted into `log`.
inline std::string start(zc::TeamLog& log, const Device& creator,
                         const std::string& nonce = std::string(32, 'a')) {
  const std::string team = tl::team_id_hex(creator.id(), creator.key_b64(), nonce);
  auto g = creator.make(nullptr, "", team, genesis_op(nonce));
  log.recs[g.id] = g.rec;
  return team;
}

}  // namespace team_log_test
