#pragma once
// The messaging server's blob requests of the upload and of the maintenance step. All signed; the
// download's window request is not (it goes through the media client).

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "crypto/bytes.hpp"
#include "zolt_client/base/error.hpp"
#include "zolt_client/net/records.hpp"
#include "zolt_client/net/request.hpp"

namespace zolt_client::attachments {

// POST "/v1/blobs" {"size","ttl"}: the `Created` reply read strictly, its id 64 lower-case hex
// digits (the id later names a store file).
[[nodiscard]] std::expected<net::Created, Error> create_blob(const net::Client& client, std::uint64_t size,
                                                             std::optional<std::uint64_t> ttl);
// PUT "/v1/blobs/{id}?offset={n}": the server's "received"; a 409 is Conflict without reading on.
[[nodiscard]] std::expected<std::uint64_t, Error> put_blob_part(const net::Client& client,
                                                                std::string_view id, std::uint64_t offset,
                                                                crypto::Bytes bytes);
// GET "/v1/blobs/{id}/status": "received".
[[nodiscard]] std::expected<std::uint64_t, Error> blob_status(const net::Client& client, std::string_view id);
// POST "/v1/blobs/{id}/complete" {"sha256"}: "expires".
[[nodiscard]] std::expected<std::uint64_t, Error> complete_blob(const net::Client& client,
                                                                std::string_view id, std::string_view digest);
// DELETE "/v1/blobs/{id}": any 2xx, and 404 (gone already), are success.
[[nodiscard]] std::expected<void, Error> delete_blob(const net::Client& client, std::string_view id);

}  // namespace zolt_client::attachments
