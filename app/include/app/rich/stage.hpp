// The staged-file store: files the person picked, pasted, dropped or shared, kept (open, or as
// bytes) under a random token between staging and sending, so the page can read windows of them
// and send them by token. Nothing of it is saved.
//
// Locks: the map's lock is held for one map operation only and never together with an entry's
// lock; an entry's lock serialises the users of one staged file. A reference taken from the map
// keeps the entry (and its open file) alive after the map lets go of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "app/rich/records.hpp"
#include "crypto/bytes.hpp"
#include "zolt_client/attachments/io.hpp"

namespace app::rich {

inline constexpr std::uint64_t kMaxStagedFile = 104857600;  // 100 MiB, picked or shared files
inline constexpr std::uint64_t kMaxStagedBytes = 31457280;  // 30 MiB, bytes the page holds
inline constexpr std::uint64_t kMaxReadWindow = 4194304;    // 4 MiB a staged or decrypted read
inline constexpr std::size_t kStageRoom = 64;               // entries kept before the oldest go

inline constexpr std::string_view kNotReady = "that file is no longer ready; attach it again";

struct StagedFile {
  std::string name;  // cleaned
  std::string mime;  // cleaned
  std::uint64_t size = 0;
  // The open file (read at explicit offsets, so no reader moves another's position), or the bytes.
  std::variant<std::shared_ptr<zolt_client::attachments::Fd>, crypto::SecretBytes> data;
};

// A send of a staged file on its way into one conversation (attachments.cpp).
struct StagedSend;

struct StageEntry {
  std::mutex lock;
  StagedFile file;
  // The sends of this file on their way, by conversation: a second send of it into the same
  // conversation meanwhile waits for that one and answers with its outcome, so the file goes once.
  std::mutex sends_lock;
  std::map<std::string, std::shared_ptr<StagedSend>, std::less<>> sends;
};

class Stage {
 public:
  // A new token for the file. Past `kStageRoom` entries the oldest are let go until that many
  // remain, so a file the composer still shows is not dropped for a burst of new ones.
  std::string insert(StagedFile file);
  // The entry under the token, which stays staged; "that file is no longer ready; attach it again".
  [[nodiscard]] std::expected<std::shared_ptr<StageEntry>, std::string> take(std::string_view token);
  // An unknown token is no error.
  void remove(std::string_view token);
  std::size_t size();

 private:
  struct Slot {
    std::uint64_t order;
    std::shared_ptr<StageEntry> entry;
  };
  std::mutex mutex_;
  std::map<std::string, Slot, std::less<>> entries_;
  std::map<std::uint64_t, std::string> by_age_;
  std::uint64_t next_ = 0;
};

// Stages an open file of `size` bytes (as the caller read it from its metadata): refused when empty
// ("that file is empty") or past 100 MiB ("that file is larger than the 100 MiB limit"); the file
// is then closed. A media type that is empty or "application/octet-stream" is guessed from the name.
[[nodiscard]] std::expected<StagedAttachment, std::string> stage_file(Stage& stage,
                                                                      zolt_client::attachments::Fd file,
                                                                      std::string_view name,
                                                                      std::string_view mime,
                                                                      std::uint64_t size);

// Stages bytes the page holds (pasted, dropped, recorded), given as standard base64: "bad data",
// "that file is empty", or past 30 MiB "paste a smaller file, or attach it with the file picker".
// Only an empty media type is guessed from the name.
[[nodiscard]] std::expected<StagedAttachment, std::string> stage_bytes(Stage& stage, std::string_view name,
                                                                       std::string_view mime,
                                                                       std::string_view data_b64);

// One window of a staged file: at most 4 MiB from `offset`, empty at or past the end.
[[nodiscard]] std::expected<crypto::SecretBytes, std::string> read_staged(Stage& stage,
                                                                          std::string_view token,
                                                                          std::uint64_t offset,
                                                                          std::uint64_t len);

// The media type for a file name's extension (the text after its last "."; the whole name when
// it has none), "application/octet-stream" when the table has none.
std::string mime_from_name(std::string_view name);

// Canonical standard base64, or "bad data".
[[nodiscard]] std::expected<crypto::Bytes, std::string> decode_b64(std::string_view text);

}  // namespace app::rich
