#pragma once
// The local attachment store: the folder "attachments" beside the state database. It holds only
// encrypted attachment files: final ones named by the attachment id (64 hex digits), partial
// downloads ".dl-{id}" and sealed outgoing files ".up-{16 hex}". Names that begin with "." are
// temporary and never trimmed. Every operation here runs under the client-state lock; none saves.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "zolt_client/base/error.hpp"
#include "zolt_client/records/message/attachment.hpp"
#include "zolt_client/state/state.hpp"

namespace zolt_client::attachments {

inline constexpr std::uint64_t kTrimLimit = 3221225472;  // 3 GiB

std::filesystem::path attachments_dir(const State& state);

// The store path of an attachment id, refusing anything but 64 hex digits, so no other path can
// be named through it (Security "not an attachment id").
[[nodiscard]] std::expected<std::filesystem::path, Error> final_path(const std::filesystem::path& store,
                                                                     std::string_view id);
[[nodiscard]] std::expected<std::filesystem::path, Error> partial_path(const std::filesystem::path& store,
                                                                       std::string_view id);

// A copy of the message's attachment; NotFound for an unknown conversation or message, or a
// message without one.
[[nodiscard]] std::expected<Attachment, Error> find_attachment(const State& state,
                                                               std::string_view conversation,
                                                               std::string_view message);
void mark_downloaded(State& state, std::string_view conversation, std::string_view message);
// Whether a saved item or a stored message carries this attachment id.
bool attachment_in_use(const State& state, std::string_view id);
// Removes the store file of a 64-hex-digit id; anything else, and failures, are ignored.
void delete_attachment_file(const State& state, std::string_view id);

// After its upload, a sealed outgoing file takes the blob id as its name, so the sender keeps its
// copy. The blob id must be 64 lower-case hex digits and the temporary name ".up-" and 16 of them;
// a missing file is no error.
[[nodiscard]] std::expected<void, Error> keep_uploaded(const std::filesystem::path& store,
                                                       std::string_view tmp, std::string_view blob_id);
// Whether a name is one of the store's sealed outgoing files.
bool is_upload_name(std::string_view tmp);

struct StoreEntry {
  std::int64_t modified = 0;  // last write, nanoseconds since 1970
  std::uint64_t size = 0;
  std::string name;
  friend auto operator<=>(const StoreEntry&, const StoreEntry&) = default;
};

// The regular files of the store that trimming counts (no folders, links or temporary names).
std::vector<StoreEntry> list_store(const std::filesystem::path& store);

// Deletes the oldest files not kept by a saved item until the store is at or below `limit`,
// clearing `downloaded` on every message that carried a deleted one.
void trim_attachments(State& state, std::uint64_t limit = kTrimLimit);

}  // namespace zolt_client::attachments
