// Records of the signed workspace log: their ids, the chain head, the team id that binds a
// workspace to its genesis, signing a new record and checking a received one.
#pragma once

#include <array>
#include <crypto/bytes.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <zolt_proto/records.hpp>

#include "zolt_client/base/error.hpp"
#include "zolt_client/records/team/log_store.hpp"
#include "zolt_client/records/team/record.hpp"

namespace zolt_client::team_log {

// Records held per workspace log; nothing new is taken or made beyond it.
inline constexpr std::size_t max_recs = 5000;
// Records in one log message, sent or received.
inline constexpr std::size_t max_per_message = 400;
// Records held per author whose ancestry reaches no genesis (their parents are unknown): beyond
// it the oldest go, so invented parents cannot fill the log up to `max_recs`.
inline constexpr std::size_t max_unrooted_per_author = 400;
inline constexpr std::size_t max_nonce_chars = 64;

// Lower-case hex SHA-256 of the body text.
std::string record_hash(std::string_view body_text);
// The last chain entry, or "".
std::string head(const TeamLog& log);
// First 16 bytes of SHA-256 over the team-id label line, creator identity, key and nonce.
std::array<std::uint8_t, 16> team_id(std::string_view creator, std::string_view auth_key_b64,
                                     std::string_view nonce);
std::string team_id_hex(std::string_view creator, std::string_view auth_key_b64, std::string_view nonce);
// The account of `by`, or "" when it does not parse.
std::string author_account(const Body& body);
// The body text parsed, or none.
std::optional<Body> body_of(const SignedRecord& rec);
// The body text parsed, only when it is exactly what the writer gives for the parsed body: one
// byte form per record, so ids cannot be ground by re-formatting a body.
std::optional<Body> canonical_body_of(std::string_view body_text);

// The `ts` of a record following `prev` in `log`: the later of `now` and the parent's ts + 1,
// saturating at the largest stamp.
std::uint64_t next_ts(const TeamLog* log, const std::string& prev, std::uint64_t now);

struct Made {
  std::string id;
  SignedRecord rec;
};
// A new record of `op` on the head of `log` (none: the first record), signed by this device.
// Fails with "that change is too big" over the body limit, and with "the workspace log is full"
// when the log already holds `max_recs` records; nothing is changed.
[[nodiscard]] std::expected<Made, Error> make_record(const TeamLog* log, const std::string& team,
                                                     const std::string& device_id,
                                                     const zolt_proto::SignedAttestation& att,
                                                     crypto::ByteView auth_seed, const Op& op,
                                                     std::uint64_t now);
// The same on a given parent `prev` (a record of `log`, or "" for a first record).
[[nodiscard]] std::expected<Made, Error> make_record_after(
    const TeamLog* log, const std::string& prev, const std::string& team, const std::string& device_id,
    const zolt_proto::SignedAttestation& att, crypto::ByteView auth_seed, const Op& op, std::uint64_t now);

// True when `sig` (base64 of 64 bytes) verifies over the log-signing text of `body_text` under
// the 32-byte key `auth_key_b64`.
bool signature_ok(std::string_view body_text, std::string_view sig, std::string_view auth_key_b64);

// The signing keys of a home that holds a key id, or an error (fetched or taken from the state).
using HomeKeysFor = std::function<std::expected<zolt_proto::HomeKeys, Error>(const std::string& home,
                                                                             const std::string& kid)>;

struct Verified {
  std::string id;
  Body body;
};
// Every check of a received record of workspace `team`, in order; none when any fails. `now_ms`
// is the receiving device's clock.
std::optional<Verified> verify_received(const SignedRecord& rec, const std::string& team,
                                        std::uint64_t now_ms, const HomeKeysFor& keys);
// The checks that need no attestation: limits, byte form, version, team, and the shape of
// `prev` and of a genesis (its name, topic, nonce and recomputed team id against `auth_key_b64`).
bool shape_ok(const Body& body, const std::string& team, std::string_view auth_key_b64);

}  // namespace zolt_client::team_log
