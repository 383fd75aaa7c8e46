/*
 * Builds, parses and checks the signed records that make up a team's log. Making a record runs
 * from an op to a Body, to its text, and then to an id and a signature that both come from that
 * text. Receiving one runs the other way in verify_received, which ends with a parsed body and its
 * id. Whether the author may carry out the op is not settled here: that depends on the state
 * before the record, and the fold asks validate for it. The log is only read, so storing a new
 * record is up to the caller.
 */
#include "zolt_client/team_log/record.hpp"

#include <algorithm>
#include <crypto/crypto.hpp>
#include <limits>
#include <zolt_proto/attestation.hpp>
#include <zolt_proto/encoding.hpp>
#include <zolt_proto/identity.hpp>
#include <zolt_proto/labels.hpp>

#include "zolt_client/base/stamps.hpp"
#include "zolt_client/base/text.hpp"
#include "zolt_client/team_log/rules.hpp"

namespace zolt_client::team_log {

std::string record_hash(std::string_view body_text) {
  return SignedRecord::record_id(body_text);
}

std::string head(const TeamLog& log) {
  return log.head();
}

// Binds a team to its creator, the creator's key and a nonce, so shape_ok can recompute the id
// from a genesis alone. The newlines mark where fields end: without them "ab" then "c" would hash
// the same as "a" then "bc". Only the first 16 of the digest's 32 bytes are kept.
std::array<std::uint8_t, 16> team_id(std::string_view creator, std::string_view auth_key_b64,
                                     std::string_view nonce) {
  std::string text;
  text.reserve(zolt_proto::labels::kTeamIdLine.size() + creator.size() + auth_key_b64.size() + nonce.size() +
               2);
  text.append(zolt_proto::labels::kTeamIdLine)
      .append(creator)
      .append("\n")
      .append(auth_key_b64)
      .append("\n")
      .append(nonce);
  auto digest = crypto::sha256(crypto::view(text));
  std::array<std::uint8_t, 16> out{};
  std::copy_n(digest.begin(), out.size(), out.begin());
  return out;
}

std::string team_id_hex(std::string_view creator, std::string_view auth_key_b64, std::string_view nonce) {
  auto id = team_id(creator, auth_key_b64, nonce);
  return zolt_proto::hex_encode(crypto::ByteView(id.data(), id.size()));
}

// An empty result means no account could be read from the device id; validate refuses such an
// author.
std::string author_account(const Body& body) {
  auto a = zolt_proto::user_id_of(body.by);
  return a ? *a : std::string();
}

std::optional<Body> body_of(const SignedRecord& rec) {
  auto b = Body::from_str(rec.body);
  if (!b) return std::nullopt;
  return std::move(*b);
}

// Accepts a text only if parsing and serializing it gives back the same bytes. The id and
// signature cover the text, so otherwise one body could appear under several ids.
std::optional<Body> canonical_body_of(std::string_view body_text) {
  auto b = Body::from_str(body_text);
  if (!b) return std::nullopt;
  std::string again;
  again.reserve(body_text.size());
  b->serialize(again);
  if (again != body_text) return std::nullopt;
  return std::move(*b);
}

// Stamps a record with regard to its parent's time. With no log, or a parent that is absent or
// does not parse, there is nothing to compare with and the clock is used as is.
std::uint64_t next_ts(const TeamLog* log, const std::string& prev, std::uint64_t now) {
  if (!log) return now;
  auto it = log->recs.find(prev);
  if (it == log->recs.end()) return now;
  auto b = body_of(it->second);
  if (!b) return now;
  return local_stamp(b->ts, now);
}

// Hangs the record on the current head. Without a log the parent is empty, which shape_ok demands
// of a genesis.
std::expected<Made, Error> make_record(const TeamLog* log, const std::string& team,
                                       const std::string& device_id, const zolt_proto::SignedAttestation& att,
                                       crypto::ByteView auth_seed, const Op& op, std::uint64_t now) {
  return make_record_after(log, log ? log->head() : std::string(), team, device_id, att, auth_seed, op, now);
}

// Does not run validate, so an op the rules refuse still gets signed here and is then passed over
// by the fold.
std::expected<Made, Error> make_record_after(const TeamLog* log, const std::string& prev,
                                             const std::string& team, const std::string& device_id,
                                             const zolt_proto::SignedAttestation& att,
                                             crypto::ByteView auth_seed, const Op& op, std::uint64_t now) {
  Body body;
  body.v = 1;
  body.team = team;
  body.prev = prev;
  body.by = device_id;
  body.att = att;
  body.ts = next_ts(log, body.prev, now);
  body.op = op;
  auto text = body.text_for_record();
  if (!text) return std::unexpected(std::move(text.error()));
  // The limit counts every stored record, including those outside the chain.
  if (log && log->recs.size() >= max_recs)
    return std::unexpected(Error::invalid("the workspace log is full"));
  if (auth_seed.size() != crypto::kEd25519Seed) return std::unexpected(Error::crypto("bad signing key"));
  const std::string msg = SignedRecord::signed_text(*text);
  auto sig = crypto::ed25519_sign(auth_seed, crypto::view(msg));
  Made out;
  // The id has to be taken before the next line moves the text away.
  out.id = record_hash(*text);
  out.rec.body = std::move(*text);
  out.rec.sig = zolt_proto::b64_encode(crypto::ByteView(sig.data(), sig.size()));
  return out;
}

bool signature_ok(std::string_view body_text, std::string_view sig, std::string_view auth_key_b64) {
  auto key = zolt_proto::b64_decode(auth_key_b64);
  if (!key || key->size() != crypto::kEd25519Public) return false;
  auto s = zolt_proto::b64_decode(sig);
  if (!s || s->size() != crypto::kEd25519Signature) return false;
  const std::string msg = SignedRecord::signed_text(body_text);
  return crypto::ed25519_verify(*key, crypto::view(msg), *s);
}

bool shape_ok(const Body& body, const std::string& team, std::string_view auth_key_b64) {
  if (body.v != 1 || body.team != team) return false;
  if (const auto* g = std::get_if<Op::Genesis>(&body.op.value)) {
    if (!body.prev.empty()) return false;
    // Recomputing the id ties a genesis to its device, key and nonce; changing one of them gives
    // another team.
    if (team_id_hex(body.by, auth_key_b64, g->nonce) != team) return false;
    if (text::is_blank(g->name) || !fits_one_line(g->name, max_name_chars)) return false;
    if (!fits_one_line(g->topic, max_topic_chars)) return false;
    return text::scalar_count(g->nonce) <= max_nonce_chars;
  }
  // An empty parent fails this test, so only a genesis can start a chain.
  return zolt_proto::is_lower_hex(body.prev, 64);
}

std::optional<Verified> verify_received(const SignedRecord& rec, const std::string& team,
                                        std::uint64_t now_ms, const HomeKeysFor& keys) {
  if (!rec.within_limits()) return std::nullopt;
  auto body = canonical_body_of(rec.body);
  if (!body) return std::nullopt;
  if (body->v != 1 || body->team != team) return std::nullopt;
  // A stamp ahead of our clock is capped at now. The attestation check takes seconds, hence the
  // division: 1,700,000,500 ms becomes 1,700,000 s, and a stamp under 1000 ms is raised to 1.
  const std::uint64_t t = std::min(now_ms, body->ts);
  auto home = zolt_proto::parse_attestation(body->att);
  if (!home) return std::nullopt;
  auto home_keys = keys(*home, body->att.kid);
  if (!home_keys) return std::nullopt;
  auto att = zolt_proto::verify_attestation(body->att, *home_keys, std::max<std::uint64_t>(1, t / 1000));
  if (!att) return std::nullopt;
  // The attestation must be for the very device the body names; otherwise one attested device
  // could write in another's name.
  if (att->device_id() != body->by) return std::nullopt;
  if (!signature_ok(rec.body, rec.sig, att->auth_key)) return std::nullopt;
  if (!shape_ok(*body, team, att->auth_key)) return std::nullopt;
  return Verified{record_hash(rec.body), std::move(*body)};
}

}  // namespace zolt_client::team_log
