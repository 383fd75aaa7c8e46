/*
 * Makes the calls to the messaging server and the home: each function builds a path and body,
 * sends it, and turns the reply into a record or an Error. Most calls go through signed_raw or a
 * wrapper over it, so they carry the device's signature; drops use a fresh anonymous client
 * instead, and the attestation request a bearer token. What the device's state produced (a send,
 * an acknowledgement) first has to pass the client's before_leaving check. Outside text enters a
 * path only through path_segment or percent_encode.
 */
#include "zolt_client/net/calls.hpp"

#include <algorithm>

#include "zolt_client/net/reach.hpp"
#include "zolt_proto/encoding.hpp"

namespace zolt_client::net {

std::expected<Inbox, Error> fetch_inbox(const Client& client, std::uint64_t wait, std::stop_token stop) {
  // The clamped value feeds both the query and the local limit, so the two cannot disagree about
  // how long the server may hold the request.
  const std::uint64_t held = std::min(wait, kMaxInboxWait);
  const std::string path = "/v1/inbox?wait=" + std::to_string(held);
  // The server answers by the end of the wait: a server silent past it and a grace is not there
  // for this device, and the loop says so then rather than at the client's longer limit.
  std::chrono::milliseconds limit = std::chrono::seconds(held + kInboxGrace);
  // Only a call that asks for no wait is shortened to the probe limit, and only while the origin
  // is marked unanswering; a long poll keeps its wait plus the grace.
  if (held == 0 && Reach::unanswering(client.base_url())) limit = kProbeLimit;
  // Goes to signed_raw directly because signed_request takes neither a stop token nor a time
  // limit, and a long poll needs both.
  auto reply = signed_raw(client, "GET", path, {}, {}, "application/json", std::move(stop), limit);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return read_json<Inbox>(*reply);
}

std::expected<void, Error> ack_inbox(const Client& client, std::vector<std::int64_t> ids) {
  // When the check fails nothing is sent, so the server is not told that these items were taken.
  if (auto ready = client.before_leaving(); !ready) return ready;
  AckBody body{std::move(ids)};
  // The content of the reply is dropped, but it is still parsed: a success status with an
  // unreadable body comes back as an error.
  auto acked = signed_request<nlohmann::json>(client, "POST", "/v1/inbox/ack", json_body(body));
  if (!acked) return std::unexpected(std::move(acked.error()));
  return {};
}

std::expected<Uploaded, Error> upload_key_packages(const Client& client,
                                                   std::vector<std::string> key_packages) {
  KeyPackagesBody body{std::move(key_packages)};
  return signed_request<Uploaded>(client, "POST", "/v1/keys", json_body(body));
}

// `timeout` is one budget for the check and the request together. With 10000 ms given and 3000 ms
// spent in before_leaving, the request gets 7000 ms. Zero means no budget: nothing is subtracted
// and the client's own limit applies.
std::expected<Sent, Error> send(const Client& client, std::vector<std::string> to, crypto::ByteView payload,
                                std::optional<GroupEpoch> commit, std::chrono::milliseconds timeout) {
  // A steady clock, so that a change of the wall clock during the check cannot stretch or shrink
  // what is left.
  const auto start = std::chrono::steady_clock::now();
  if (auto ready = client.before_leaving(timeout); !ready) return std::unexpected(std::move(ready.error()));
  // What the proof of the state's age took comes out of the send's own limit.
  if (timeout.count() > 0) {
    timeout -=
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // A remainder of exactly zero must stop here too: signed_raw reads zero as "the client's
    // limit", so passing it on would give a spent budget a full new one.
    if (timeout.count() <= 0) return std::unexpected(Error::network(std::string(kNoTimeLeft)));
  }
  SendBody body{std::move(to), zolt_proto::b64_encode(payload), std::move(commit)};
  auto reply = signed_raw(client, "POST", "/v1/send", json_body(body), {}, "application/json", {}, timeout);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return read_json<Sent>(*reply);
}

std::expected<std::uint64_t, Error> device_saves(const Client& client) {
  auto kept = signed_json<SavesBody>(client, "/v1/devices/self/saves");
  if (!kept) return std::unexpected(std::move(kept.error()));
  return kept->saves;
}

// Returns the number in the server's answer, which need not equal `saves`; a caller that depends
// on it has to compare. It does not run before_leaving, so such a check can itself call this
// without recursing.
std::expected<std::uint64_t, Error> keep_device_saves(const Client& client, std::uint64_t saves,
                                                      std::chrono::milliseconds timeout) {
  auto reply = signed_raw(client, "PUT", "/v1/devices/self/saves", json_body(SavesBody{saves}), {},
                          "application/json", {}, timeout);
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto kept = read_json<SavesBody>(*reply);
  if (!kept) return std::unexpected(std::move(kept.error()));
  return kept->saves;
}

std::expected<Devices, Error> account_devices(const Client& client, std::string_view account) {
  return signed_json<Devices>(client, "/v1/accounts/" + path_segment(account) + "/devices");
}

std::expected<CallToken, Error> call_token(const Client& client, std::string_view room,
                                           std::string_view identity, bool start) {
  CallTokenBody body{std::string(room), std::string(identity), start};
  return signed_request<CallToken>(client, "POST", "/v1/calls/token", json_body(body));
}

// A body registers the push target with POST; nullopt removes the registration with DELETE. Only
// the status decides the result, as the reply's body is not parsed.
std::expected<void, Error> push_register(const Client& client, const std::optional<PushRegisterBody>& body) {
  auto reply = body
                   ? signed_raw(client, "POST", "/v1/push/register", json_body(*body), {}, "application/json")
                   : signed_raw(client, "DELETE", "/v1/push/register", {}, {}, "application/json");
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (!is_success(reply->status)) return std::unexpected(check_response(*reply));
  return {};
}

std::expected<std::uint64_t, Error> set_blob_expiry(const Client& client, std::string_view id,
                                                    std::uint64_t at) {
  // Written by hand without escaping, which holds because the only variable part is decimal
  // digits: 1700000000 gives {"at":1700000000}.
  std::string text = "{\"at\":" + std::to_string(at) + "}";
  auto reply = signed_request<nlohmann::json>(client, "POST", "/v1/blobs/" + path_segment(id) + "/expire",
                                              crypto::Bytes(text.begin(), text.end()));
  if (!reply) return std::unexpected(std::move(reply.error()));
  const nlohmann::json& v = *reply;
  if (!v.is_object()) return std::unexpected(Error::protocol("blob expire"));
  auto it = v.find("expires");
  // Requires a non-negative integer literal: -5, 5.0 and "5" are all refused here, where get()
  // alone would convert the first two silently or throw on the last.
  if (it == v.end() || !it->is_number_unsigned()) return std::unexpected(Error::protocol("blob expire"));
  return it->get<std::uint64_t>();
}

// Uploads without the device's signature or id. The envelope is the raw body, so the ttl travels
// in a header.
std::expected<void, Error> put_drop(std::string_view base, std::string_view id, crypto::ByteView envelope,
                                    std::uint64_t ttl) {
  auto http = anonymous_http_client();
  if (!http) return std::unexpected(std::move(http.error()));
  HttpRequest request;
  request.method = "PUT";
  request.url = std::string(base) + "/v1/drops/" + path_segment(id);
  request.headers = {{"x-zolt-ttl", std::to_string(ttl)}, {"content-type", "application/octet-stream"}};
  request.body.assign(envelope.begin(), envelope.end());
  auto reply = http->send(request);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (!is_success(reply->status)) return std::unexpected(check_response(*reply));
  return {};
}

// Three outcomes: the bytes, nullopt when the server has no such drop (404), or an error. An
// existing drop of zero bytes is an engaged optional holding empty bytes, distinct from nullopt.
std::expected<std::optional<crypto::Bytes>, Error> get_drop(std::string_view base, std::string_view id) {
  auto http = anonymous_http_client();
  if (!http) return std::unexpected(std::move(http.error()));
  HttpRequest request;
  request.url = std::string(base) + "/v1/drops/" + path_segment(id);
  auto reply = http->send(request);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Tested before the status because `body` is empty after a failed read; otherwise a cut-off drop
  // would be returned as an empty one.
  if (reply->body_failed) return std::unexpected(Error::network("the drop could not be read whole"));
  if (reply->status == 404) return std::optional<crypto::Bytes>{};
  if (!is_success(reply->status)) return std::unexpected(check_response(*reply));
  return std::optional<crypto::Bytes>(crypto::Bytes(reply->body.begin(), reply->body.end()));
}

std::expected<Claimed, Error> claim_key_packages(const Client& client, std::string_view account,
                                                 std::optional<std::string_view> device) {
  std::string path = "/v1/keys/" + path_segment(account);
  // The path keeps "@" while the query value encodes it: account "a@b" with device "c@d" gives
  // "/v1/keys/a@b?device=c%40d". The signature covers the query, so it has to be complete before
  // signing.
  if (device) path += "?device=" + percent_encode(*device);
  return signed_json<Claimed>(client, path);
}

std::expected<DeviceRecord, Error> register_device(const Client& client,
                                                   const zolt_proto::SignedAttestation& attestation) {
  return signed_request<DeviceRecord>(client, "POST", "/v1/devices", json_body(AttestationBody{attestation}));
}

// Needs no Client: the bearer token stands in for the device signature. The result has the type
// that register_device passes to the messaging server.
std::expected<zolt_proto::SignedAttestation, Error> request_attestation(const HttpClient& http,
                                                                        std::string_view home_base,
                                                                        std::string_view token,
                                                                        const RegisterDeviceBody& body) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::string(home_base) + "/api/zolt/attest";
  request.headers = {{"authorization", "Bearer " + std::string(token)}, {"content-type", "application/json"}};
  request.body = json_body(body);
  auto reply = http.send(request);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return read_json<zolt_proto::SignedAttestation>(*reply);
}

}  // namespace zolt_client::net
