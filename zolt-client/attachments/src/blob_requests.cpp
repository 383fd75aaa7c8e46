/*
 * Sends the signed requests of a blob's life on the server: create it, put parts, ask how much
 * arrived, complete it with a digest, delete it. Each call keeps no state, so the caller carries
 * the id from create_blob and the next offset from one call to the next. A reply ends as the one
 * value the caller needs or as an Error; count_of reads that value from the part, status and
 * completion replies.
 */
#include "zolt_client/attachments/blob_requests.hpp"

#include <jsonrec/generic.hpp>
#include <string>

#include "zolt_proto/encoding.hpp"

namespace zolt_client::attachments {

namespace {

struct CreateBody {
  std::uint64_t size = 0;
  std::optional<std::uint64_t> ttl;
  static constexpr auto json_table() {
    using jsonrec::field;
    return jsonrec::record<CreateBody>("CreateBody", field("size", &CreateBody::size),
                                       field("ttl", &CreateBody::ttl));
  }
  JSONREC_METHODS(CreateBody)
};

struct CompleteBody {
  std::string sha256;
  static constexpr auto json_table() {
    using jsonrec::field;
    return jsonrec::record<CompleteBody>("CompleteBody", field("sha256", &CompleteBody::sha256));
  }
  JSONREC_METHODS(CompleteBody)
};

// A non-negative integer member of a JSON object reply, else Protocol with `what`.
std::expected<std::uint64_t, Error> count_of(const nlohmann::json& v, const char* key, const char* what) {
  if (v.is_object()) {
    auto it = v.find(key);
    // The parser marks an integer as unsigned only when it has no minus sign and fits 64 bits, so
    // 5 passes while -5, 5.0, "5" and null end as a protocol error.
    if (it != v.end() && it->is_number_unsigned()) return it->get<std::uint64_t>();
  }
  return std::unexpected(Error::protocol(what));
}

// The id goes in unescaped, so it must already be plain path text, as the hex ids from create_blob
// are.
std::string blob_path(std::string_view id) {
  return "/v1/blobs/" + std::string(id);
}

}  // namespace

std::expected<net::Created, Error> create_blob(const net::Client& client, std::uint64_t size,
                                               std::optional<std::uint64_t> ttl) {
  auto reply =
      signed_raw(client, "POST", "/v1/blobs", net::json_body(CreateBody{size, ttl}), {}, "application/json");
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto created = net::read_json<net::Created>(*reply);
  if (!created) return created;
  // Checked before any part is sent, because the id becomes part of later URLs and keep_uploaded
  // takes only this form as a file name.
  if (!zolt_proto::is_lower_hex(created->id, 64))
    return std::unexpected(Error::protocol("bad response: blob id"));
  return created;
}

// Returns the server's count of received bytes, not the size of this part, so the next offset must
// come from the result.
std::expected<std::uint64_t, Error> put_blob_part(const net::Client& client, std::string_view id,
                                                  std::uint64_t offset, crypto::Bytes bytes) {
  auto reply =
      signed_raw(client, "PUT", blob_path(id) + "?offset=" + std::to_string(offset), std::move(bytes));
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Kept apart from other failures so the caller can ask blob_status; with_retry hands it back at
  // once, as it is neither a network failure nor a 5xx.
  if (reply->status == 409) return std::unexpected(Error::conflict());
  // A reply cut off on the way leaves the server's count unknown: a transport failure, so the part
  // goes again and a conflict leads to the status.
  if (net::is_success(reply->status) && reply->body_failed && !reply->body_too_large)
    return std::unexpected(Error::network(std::string(net::kUnreadBody)));
  auto v = net::read_json<nlohmann::json>(*reply);
  if (!v) return std::unexpected(std::move(v.error()));
  return count_of(*v, "received", "blob put");
}

std::expected<std::uint64_t, Error> blob_status(const net::Client& client, std::string_view id) {
  auto v = signed_request<nlohmann::json>(client, "GET", blob_path(id) + "/status");
  if (!v) return std::unexpected(std::move(v.error()));
  return count_of(*v, "received", "blob status");
}

std::expected<std::uint64_t, Error> complete_blob(const net::Client& client, std::string_view id,
                                                  std::string_view digest) {
  auto v = signed_request<nlohmann::json>(client, "POST", blob_path(id) + "/complete",
                                          net::json_body(CompleteBody{std::string(digest)}));
  if (!v) return std::unexpected(std::move(v.error()));
  return count_of(*v, "expires", "blob complete");
}

std::expected<void, Error> delete_blob(const net::Client& client, std::string_view id) {
  auto reply = signed_raw(client, "DELETE", blob_path(id), {});
  if (!reply) return std::unexpected(std::move(reply.error()));
  // A blob that is already gone counts as deleted, so a delete whose reply was lost can be
  // repeated.
  if (net::is_success(reply->status) || reply->status == 404) return {};
  return std::unexpected(check_response(*reply));
}

}  // namespace zolt_client::attachments
