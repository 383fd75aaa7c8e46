// Media URLs: a video element plays a decrypted attachment from the backend with range requests,
// so the page never holds the whole file. The page mints a token for one (conversation, message)
// with `attachment_media_url`; the host serves "/_media/{token}" under the page's own origin,
// reading windows through the same decrypting read as `attachment_read`.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/lib/app_state.hpp"
#include "crypto/crypto.hpp"
#include "zolt_client/base/error.hpp"
#include "zolt_client/records/message/attachment.hpp"

namespace app {
class App;
}

namespace app::rich {

inline constexpr std::string_view kMediaPath = "/_media/";
// A token serves its attachment this long after it was minted, and only to the session it was
// minted in.
inline constexpr std::chrono::minutes kMediaLife{30};
inline constexpr std::size_t kMediaTokensKept = 64;

// What a Range header asks of a body of `size` bytes: the whole body (200: no header, or one this
// host does not understand, which HTTP says to ignore), one range of it (206), or nothing (416).
struct RangePick {
  int status = 200;
  std::uint64_t start = 0, len = 0;
  bool operator==(const RangePick&) const = default;
};
RangePick pick_range(std::optional<std::string_view> header, std::uint64_t size);

class MediaTokens {
 public:
  using Clock = std::chrono::steady_clock;
  // A conversation's message, or with `saved` the saved message of that id (its conversation
  // plays no part), whose attachment the token serves.
  struct Ref {
    std::string conversation, message;
    bool saved = false;
  };

  std::string mint(const Session& session, std::string conversation, std::string message,
                   Clock::time_point now, bool saved = false);
  // The token's message while it is alive and `session` is the one it was minted in.
  std::optional<Ref> find(std::string_view token, const Session& session, Clock::time_point now);

 private:
  struct Held {
    Ref ref;
    std::weak_ptr<void> owner;
    Clock::time_point until;
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Held> held_;
  std::deque<std::string> order_;
};

// One answer of "/_media/{token}": the status, and for 200 and 206 the media type, the whole
// plaintext size and the bytes to send (read them with `read`). 404 for a token that is unknown,
// expired or whose attachment is gone or not downloaded.
struct MediaAnswer {
  int status = 404;
  std::string mime;
  std::uint64_t size = 0, start = 0, len = 0;
  // Headers of the answer beside Content-Type and Content-Length ("Content-Range",
  // "Accept-Ranges").
  std::string content_range() const;
};

// The saved message's attachment and its store file path ("not found" without the entry or its
// attachment); whether the file is there is the caller's check.
[[nodiscard]] std::expected<std::pair<zolt_client::Attachment, std::filesystem::path>, zolt_client::Error>
saved_copy(const Session& session, std::string_view id);

struct MediaSource {
  MediaAnswer answer;
  Session session;
  MediaTokens::Ref ref;
};
MediaSource open_media(App& app, std::string_view token, std::optional<std::string_view> range);
// A decrypted window of the source's attachment, at most 4 MiB.
[[nodiscard]] std::expected<crypto::SecretBytes, std::string> read_media(const MediaSource& source,
                                                                         std::uint64_t offset,
                                                                         std::uint64_t len);

}  // namespace app::rich
