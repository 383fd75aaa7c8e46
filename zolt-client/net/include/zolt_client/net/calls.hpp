#pragma once
// The single exchanges with the messaging server.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bytes.hpp"
#include "zolt_client/base/error.hpp"
#include "zolt_client/net/records.hpp"
#include "zolt_client/net/request.hpp"

namespace zolt_client::net {

// The longest long poll asked of the server, whatever the caller asks: the API client gives up
// on a request after 75 s.
inline constexpr std::uint64_t kMaxInboxWait = 55;
// Seconds past the inbox wait after which a silent server counts as unreachable.
inline constexpr std::uint64_t kInboxGrace = 10;
// A poll that does not wait, asked while the server gives no answer, is given up after this long:
// a request it took before it went silent may never be answered, and the next one finds out when
// it answers again.
inline constexpr std::chrono::seconds kProbeLimit{2};

// GET "/v1/inbox?wait={}" with min(wait, 55) seconds; a stop request ends the wait as a network
// error.
[[nodiscard]] std::expected<Inbox, Error> fetch_inbox(const Client& client, std::uint64_t wait,
                                                      std::stop_token stop = {});
// POST "/v1/inbox/ack" with the ids; the reply is read as JSON of any shape and discarded. The
// client's `before_leaving` first, as for a send.
[[nodiscard]] std::expected<void, Error> ack_inbox(const Client& client, std::vector<std::int64_t> ids);

// POST "/v1/keys"; an empty list learns the server's count.
[[nodiscard]] std::expected<Uploaded, Error> upload_key_packages(const Client& client,
                                                                 std::vector<std::string> key_packages);
// POST "/v1/send"; "commit" only when given, the client's `before_leaving` first. A zero
// `timeout` is the client's limit.
[[nodiscard]] std::expected<Sent, Error> send(const Client& client, std::vector<std::string> to,
                                              crypto::ByteView payload,
                                              std::optional<GroupEpoch> commit = std::nullopt,
                                              std::chrono::milliseconds timeout = {});
// GET "/v1/devices/self/saves": the number of the last save this device told the server (0
// before any).
[[nodiscard]] std::expected<std::uint64_t, Error> device_saves(const Client& client);
// PUT "/v1/devices/self/saves" {saves}: the server keeps the higher of it and what it kept, and
// answers that. A zero `timeout` is the client's limit.
[[nodiscard]] std::expected<std::uint64_t, Error> keep_device_saves(const Client& client, std::uint64_t saves,
                                                                    std::chrono::milliseconds timeout = {});
// A send whose limit went on what had to hold before it.
inline constexpr std::string_view kNoTimeLeft = "no time left to send";
// GET "/v1/accounts/{}/devices".
[[nodiscard]] std::expected<Devices, Error> account_devices(const Client& client, std::string_view account);
// POST "/v1/calls/token" {room, identity, start}: where the conference room is and the access token
// for it; a reply that is not a `CallToken` is "bad response: {}".
[[nodiscard]] std::expected<CallToken, Error> call_token(const Client& client, std::string_view room,
                                                         std::string_view identity, bool start);
// POST "/v1/push/register" with a body, DELETE without one; the reply is not read.
[[nodiscard]] std::expected<void, Error> push_register(const Client& client,
                                                       const std::optional<PushRegisterBody>& body);
// POST "/v1/blobs/{}/expire" {"at":..}; the reply's "expires".
[[nodiscard]] std::expected<std::uint64_t, Error> set_blob_expiry(const Client& client, std::string_view id,
                                                                  std::uint64_t at);
// PUT "{base}/v1/drops/{id}" through a fresh anonymous client, unsigned.
[[nodiscard]] std::expected<void, Error> put_drop(std::string_view base, std::string_view id,
                                                  crypto::ByteView envelope, std::uint64_t ttl);
// GET "{base}/v1/drops/{id}" through a fresh anonymous client, unsigned: the stored bytes, or
// nothing while the server holds none (404). Reading leaves the drop in place.
[[nodiscard]] std::expected<std::optional<crypto::Bytes>, Error> get_drop(std::string_view base,
                                                                          std::string_view id);
// GET "/v1/keys/{}" (or "?device={}"): one key package per device of the account, each handed
// out once.
[[nodiscard]] std::expected<Claimed, Error> claim_key_packages(
    const Client& client, std::string_view account, std::optional<std::string_view> device = std::nullopt);
// POST "/v1/devices": registers the device's attestation with the messaging server.
[[nodiscard]] std::expected<DeviceRecord, Error> register_device(
    const Client& client, const zolt_proto::SignedAttestation& attestation);
// POST "{home base}/api/zolt/attest" with the home sign-in's bearer token.
[[nodiscard]] std::expected<zolt_proto::SignedAttestation, Error> request_attestation(
    const HttpClient& http, std::string_view home_base, std::string_view token,
    const RegisterDeviceBody& body);

}  // namespace zolt_client::net
