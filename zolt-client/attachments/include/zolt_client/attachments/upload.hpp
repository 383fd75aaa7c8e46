#pragma once
// The resumable upload of a sealed file: a new blob, parts of the size the server proposes
// (bounded to 64 KiB .. 2 MiB) that follow the server's own count, a resume from the status after
// a conflict, and the completion with the file's digest. Nothing of it is stored: a new call
// starts a new blob.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zolt_client/attachments/transfer.hpp"
#include "zolt_client/base/error.hpp"
#include "zolt_client/net/request.hpp"

namespace zolt_client::attachments {

inline constexpr std::uint64_t kMinPart = 65536;
inline constexpr std::uint64_t kMaxPart = 2097152;
// Parts in a row whose reply does not take the server's count past the best seen so far.
inline constexpr int kMaxStalls = 8;

struct UploadedBlob {
  std::string id;
  std::uint64_t expires = 0;  // from the completion, unix seconds
};

// The part size for the server's proposal.
std::uint64_t part_size(std::uint64_t proposed);

// Uploads the first `size` bytes of the file. Holds no lock.
[[nodiscard]] std::expected<UploadedBlob, Error> upload_blob(
    const net::Client& client, const std::filesystem::path& path, std::uint64_t size,
    std::optional<std::uint64_t> ttl, std::string_view digest, const Progress& progress,
    const Sleep& sleep = {});

}  // namespace zolt_client::attachments
