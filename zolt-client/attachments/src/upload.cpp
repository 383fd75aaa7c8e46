/*
 * Uploads a file in three stages: create the blob, put its parts, then complete it with the
 * digest. The server proposes the part size and, after each part, reports the count that decides
 * where the next read starts. The first error that is not handled here ends the upload.
 */
#include "zolt_client/attachments/upload.hpp"

#include <algorithm>

#include "zolt_client/attachments/blob_requests.hpp"
#include "zolt_client/attachments/io.hpp"

namespace zolt_client::attachments {

std::uint64_t part_size(std::uint64_t proposed) {
  // The bounds matter because the upload buffer is allocated at this size, from a number the
  // server picked.
  return std::clamp(proposed, kMinPart, kMaxPart);
}

std::expected<UploadedBlob, Error> upload_blob(const net::Client& client, const std::filesystem::path& path,
                                               std::uint64_t size, std::optional<std::uint64_t> ttl,
                                               std::string_view digest, const Progress& progress,
                                               const Sleep& sleep) {
  auto created = with_retry([&] { return create_blob(client, size, ttl); }, sleep);
  if (!created) return std::unexpected(std::move(created.error()));
  const std::string id = std::move(created->id);

  auto file = open_read(path);
  if (!file) return std::unexpected(Error::storage(std::move(file.error())));
  const std::uint64_t part = part_size(created->chunk);
  crypto::Bytes buffer(static_cast<std::size_t>(part));

  std::uint64_t offset = 0, best = 0;
  int stalls = 0;
  while (offset < size) {
    // The last part takes what is left: 10 bytes in parts of 4 go as 4, 4 and 2.
    const auto n = static_cast<std::size_t>(std::min(part, size - offset));
    // Reads at an explicit offset, since the server's count may send the loop back.
    auto got = pread_full(file->get(), std::span<std::uint8_t>(buffer.data(), n), offset);
    if (!got) return std::unexpected(Error::storage(std::move(got.error())));
    if (*got != n) return std::unexpected(Error::storage("the file is shorter than the upload"));

    auto received = with_retry(
        [&] { return put_blob_part(client, id, offset, crypto::Bytes(buffer.begin(), buffer.begin() + n)); },
        sleep);
    // A conflict does not end the upload: the server is asked what it holds and the loop resumes
    // there.
    if (!received && received.error().kind() == Error::Kind::Conflict) received = blob_status(client, id);
    if (!received) return std::unexpected(std::move(received.error()));

    // The server's count leads, wherever it points; a count that never passes the best one seen
    // would otherwise keep this loop going for ever.
    if (*received > best) {
      // Only a new best clears the stalls. Counts of 4, 2, 4 leave two stalls, although the last
      // step went forward.
      best = *received;
      stalls = 0;
    } else if (++stalls >= kMaxStalls) {
      return std::unexpected(Error::protocol("blob upload makes no progress"));
    }
    offset = *received;
    // Capped because the server's count may lie past the end of the file.
    if (progress) progress(std::min(offset, size), size);
  }

  auto expires = with_retry([&] { return complete_blob(client, id, digest); }, sleep);
  if (!expires) return std::unexpected(std::move(expires.error()));
  return UploadedBlob{id, *expires};
}

}  // namespace zolt_client::attachments
