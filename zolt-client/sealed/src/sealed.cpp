/*
 * Delivers a payload by the sealed route under one deadline and turns to the signed route for
 * whoever was not reached. `prepare` is the only step of a send that reads the group; it yields
 * recipients and capabilities side by side, and `deliver` works from those alone, pairing them by
 * position. `register_caps` is the receiving side: it derives this device's own capability in each
 * active conversation and registers the hashes with the server. It keeps its notes in
 * `state.sealed` and sends a request only when the set of hashes differs from the last one
 * accepted.
 */
#include "zolt_client/sealed/sealed.hpp"

#include <algorithm>
#include <chrono>

#include "crypto/crypto.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_client/net/calls.hpp"
#include "zolt_client/net/records.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_proto/encoding.hpp"
#include "zolt_proto/labels.hpp"
#include "zolt_proto/texts.hpp"

namespace zolt_client::sealed {
namespace {
constexpr log::Target kTarget("sealed");

using Clock = std::chrono::steady_clock;

// What is left of the message's time limit once `since` has passed from its start.
std::chrono::milliseconds left_of(Clock::time_point start) {
  // The result can be zero or negative once the limit has passed, so callers compare it with
  // `kLeastFallback` before a signed retry. After 29.5 s, 500 ms are left, less than the 1000 ms a
  // fallback needs. The steady clock keeps changes of the wall clock out of this.
  return kSendLimit - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

std::expected<void, Error> signed_to_all(const net::Client& client, std::vector<std::string> to,
                                         crypto::ByteView payload, std::chrono::milliseconds left) {
  auto r = net::send(client, std::move(to), payload, std::nullopt, left);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}
}  // namespace

std::expected<crypto::SecretBytes, Error> capability(const MlsConversation& group,
                                                     std::string_view device_id) {
  // The device id is the exporter's context, so one group and epoch give each recipient a
  // different secret.
  auto secret =
      group.export_secret(zolt_proto::labels::kSealedExporter, crypto::view(device_id), kCapabilityBytes);
  if (!secret) return std::unexpected(Error::from_core_text(std::move(secret.error())));
  if (secret->size() != kCapabilityBytes) return std::unexpected(Error::crypto("capability length"));
  return std::move(*secret);
}

std::string capability_hash(crypto::ByteView capability) {
  return zolt_proto::b64_encode(zolt_proto::sealed_cap_hash(capability));
}

std::expected<void, Error> send(const net::Client& client, const MlsConversation& group,
                                const std::vector<std::string>& to, crypto::ByteView payload) {
  return deliver(client, prepare(group, to), payload);
}

// All or nothing: one recipient without a capability empties `caps`, and `deliver` recognises that
// by the differing sizes. With three recipients and a failure at the second, `caps` has 0 entries
// against 3 in `to`, and all three go signed.
Prepared prepare(const MlsConversation& group, std::vector<std::string> to) {
  Prepared out;
  out.caps.reserve(to.size());
  for (const auto& device : to) {
    auto cap = capability(group, device);
    if (!cap) {
      out.caps.clear();
      break;
    }
    out.caps.push_back(zolt_proto::b64_encode(*cap));
  }
  // Moved only after the loop, which still reads the names from `to`.
  out.to = std::move(to);
  return out;
}

std::expected<void, Error> deliver(const net::Client& client, const Prepared& prepared,
                                   crypto::ByteView payload) {
  const auto& to = prepared.to;
  // Nobody to reach is a success, decided before the client is asked to do anything.
  if (to.empty()) return {};
  // The proof of the state's age shares the send's limit.
  const Clock::time_point start = Clock::now();
  if (auto ready = client.before_leaving(kSendLimit); !ready) return ready;
  if (left_of(start) < kLeastFallback) return std::unexpected(Error::network(std::string(net::kNoTimeLeft)));
  // `to` is not empty here, so a cleared `caps` cannot match its size by chance.
  if (prepared.caps.size() != to.size()) return signed_to_all(client, to, payload, left_of(start));
  net::SealedSendBody body;
  // The order of `to` must be kept: the server names the rejected recipients by their position in
  // this list.
  for (std::size_t i = 0; i < to.size(); ++i) body.to.push_back({to[i], prepared.caps[i]});
  body.payload = zolt_proto::b64_encode(payload);

  // Gathers a missing HTTP client, a failed request and an unusable reply into one result, so that
  // a single branch below decides on the fallback.
  auto sealed = [&]() -> std::expected<net::SealedSent, Error> {
    auto http = net::anonymous_http_client();
    if (!http) return std::unexpected(std::move(http.error()));
    net::HttpRequest request;
    request.method = "POST";
    request.url = client.base_url() + "/v1/sealed/send";
    request.headers = {{"content-type", "application/json"}};
    request.body = net::json_body(body);
    // Measured again here, so the time `before_leaving` took is taken off the request's own
    // timeout.
    request.timeout = left_of(start);
    auto reply = http->send(request);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return net::read_json<net::SealedSent>(*reply);
  }();
  if (!sealed) {
    // A server that kept the sealed send waiting to its limit has no time left for the signed
    // one: the message waits for another try, its outcome not known.
    const auto left = left_of(start);
    if (left < kLeastFallback) {
      log::debug(kTarget, "sealed send: " + sealed.error().to_string() + "; no time left to send signed");
      return std::unexpected(std::move(sealed.error()));
    }
    log::debug(kTarget, "sealed send unavailable (" + sealed.error().to_string() + "); sending signed");
    // A failed request gives no positions, so the whole list is sent signed and not a part of it.
    return signed_to_all(client, to, payload, left);
  }
  std::vector<std::string> rejected;
  // A position outside the list is skipped: with three recipients, `[1,7]` selects only `to[1]`,
  // and `[7]` alone leaves nothing to send signed.
  for (std::uint64_t at : sealed->rejected)
    if (at < to.size()) rejected.push_back(to[at]);
  if (rejected.empty()) return {};
  const auto left = left_of(start);
  if (left < kLeastFallback) return std::unexpected(Error::network("no time left to send signed"));
  return signed_to_all(client, std::move(rejected), payload, left);
}

void register_caps(State& state, const net::Client& client) {
  auto& s = state.sealed;
  // The erasures below look ids up in this list by binary search, which needs it sorted.
  const std::vector<std::string> active = state.active_conversations();
  for (const auto& id : active) {
    auto group_id = zolt_proto::hex_decode(id);
    // An id that is not hex or a state without an engine is passed over, as are a group that
    // cannot be loaded and a capability that cannot be derived; what was noted earlier for a
    // conversation still active stays.
    if (!group_id || !state.mls) continue;
    // A group's epochs follow one another, so an epoch already noted has the capability noted
    // with it: the group is loaded only when it moved on (a round would otherwise read every
    // group's whole state).
    if (auto it = s.current.find(id); it != s.current.end())
      if (auto epoch = state.mls->epoch_of(*group_id); epoch && *epoch == it->second.epoch) continue;
    auto group = state.mls->conversation(*group_id);
    if (!group) continue;
    auto cap = capability(**group, state.device_id);
    if (!cap) continue;
    CurrentCap now{(*group)->epoch(), capability_hash(*cap)};
    auto it = s.current.find(id);
    if (it == s.current.end()) {
      s.current.emplace(id, std::move(now));
    } else if (!(it->second == now)) {
      // Only one earlier hash is kept per conversation. If rounds see epochs 1, 2 and 3,
      // `previous` ends with the hash of epoch 2 and that of epoch 1 is gone.
      if (it->second.hash != now.hash) s.previous[id] = it->second.hash;
      it->second = std::move(now);
    }
  }
  std::erase_if(s.current,
                [&](const auto& e) { return !std::binary_search(active.begin(), active.end(), e.first); });
  std::erase_if(s.previous,
                [&](const auto& e) { return !std::binary_search(active.begin(), active.end(), e.first); });

  std::vector<std::string> caps;
  for (const auto& [id, c] : s.current) caps.push_back(c.hash);
  for (const auto& [id, h] : s.previous) caps.push_back(h);
  // Sorting makes the digest depend on the set alone, not on which map a hash came from, and
  // `unique` removes only neighbouring duplicates.
  std::sort(caps.begin(), caps.end());
  caps.erase(std::unique(caps.begin(), caps.end()), caps.end());
  std::string joined;
  // Base64 contains no comma, so two different lists cannot join to the same text.
  for (std::size_t i = 0; i < caps.size(); ++i) joined += (i ? "," : "") + caps[i];
  const std::string digest = zolt_proto::b64_encode(crypto::sha256(crypto::view(joined)));
  if (digest == s.registered) return;

  // Sent without the lock where the round allows it: nothing is recorded until the answer.
  auto reply = network_wait(state, [&] {
    return net::signed_raw(client, "POST", "/v1/sealed/caps", net::json_body(net::SealedCapsBody{caps}), {},
                           "application/json");
  });
  std::optional<Error> failed;
  if (!reply)
    failed = std::move(reply.error());
  else if (!net::is_success(reply->status))
    failed = net::check_response(*reply);
  if (failed) {
    log::warn(kTarget, "sealed: capability registration failed (will retry): " + failed->to_string());
    return;
  }
  // Noted only after a success: a failed request leaves the old digest, which differs from the new
  // one, so the next round sends the list again.
  s.registered = digest;
  if (auto saved = state.save(); !saved) log::warn(kTarget, "sealed: save: " + saved.error().to_string());
}

}  // namespace zolt_client::sealed
