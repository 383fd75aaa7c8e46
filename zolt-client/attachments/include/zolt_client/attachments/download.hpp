#pragma once
// Fetching a received attachment into the store: 2 MiB ranged windows appended to ".dl-{id}"
// (kept across failures and restarts and resumed from its length; dropped, with the digest error,
// when a resume is answered with more than the window asked, as a server that ignores the range
// does), the whole file checked against the message's digest, renamed to its id and marked
// downloaded. A window larger than asked is never appended. Also local access to a
// downloaded file: its path for windowed reads, or a decrypted copy into a sink.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>

#include "zolt_client/attachments/io.hpp"
#include "zolt_client/attachments/transfer.hpp"
#include "zolt_client/base/error.hpp"
#include "zolt_client/records/message/attachment.hpp"
#include "zolt_client/state/client.hpp"

namespace zolt_client::attachments {

inline constexpr std::uint64_t kWindowBytes = 2097152;
inline constexpr std::string_view kDigestMismatch =
    "attachment does not match its digest (altered or corrupted)";

// Succeeds at once when the attachment is marked downloaded and its file is there. One download
// of an attachment runs at a time: a call that finds one running waits for it and shares its
// failure, or goes on from its result.
[[nodiscard]] std::expected<void, Error> download(const state::ClientHandle& session,
                                                  std::string_view conversation, std::string_view message,
                                                  const Progress& progress, const Sleep& sleep = {});

// The attachment and its store file, when the file is there ("this attachment has not been
// downloaded" otherwise).
[[nodiscard]] std::expected<std::pair<Attachment, std::filesystem::path>, Error> local_copy(
    const state::ClientHandle& session, std::string_view conversation, std::string_view message);

// The decrypted file into `dest`: the plaintext byte count. With `saved` the attachment is that
// of the saved item under `id`, and the conversation is not used.
[[nodiscard]] std::expected<std::uint64_t, Error> export_copy(const state::ClientHandle& session,
                                                              std::string_view conversation,
                                                              std::string_view id,
                                                              std::unique_ptr<ByteSink> dest, bool saved);

}  // namespace zolt_client::attachments
