// The staged-file store and the staging of files and bytes.
#include "app/rich/stage.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "zolt_client/attachments/clean.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_proto/encoding.hpp"

namespace app::rich {

// Two indexes change together under mutex_: entries_ finds a slot by token and by_age_ lists the
// tokens by order of insertion, so an insert or erase has to touch both. The entry is built before
// locking, which leaves only the bookkeeping under the lock.
std::string Stage::insert(StagedFile file) {
  const std::string token = zolt_client::random_hex(16);
  auto entry = std::make_shared<StageEntry>();
  entry->file = std::move(file);
  std::lock_guard lock(mutex_);
  while (entries_.size() > kStageRoom && !by_age_.empty()) {
    auto oldest = by_age_.begin();
    // The age record goes second because its token is still needed to find the slot.
    entries_.erase(oldest->second);
    by_age_.erase(oldest);
  }
  // Should the token be in use already, the old file gives way. Otherwise emplace would keep the
  // old slot while by_age_ gained a second record for the same token.
  if (auto held = entries_.find(token); held != entries_.end()) {
    by_age_.erase(held->second.order);
    entries_.erase(held);
  }
  // Orders are handed out in rising sequence, so the first record of by_age_ belongs to the file
  // held longest.
  const std::uint64_t order = next_++;
  entries_.emplace(token, Slot{order, std::move(entry)});
  by_age_.emplace(order, token);
  return token;
}

// The entry stays in the store and the caller gets shared ownership of it: the same token can be
// taken again, and a read under way survives the token being removed or pushed out. An unknown
// token answers kNotReady.
std::expected<std::shared_ptr<StageEntry>, std::string> Stage::take(std::string_view token) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(token);
  if (it == entries_.end()) return std::unexpected(std::string(kNotReady));
  return it->second.entry;
}

// An unknown token is no error, so removing twice is harmless. The age record is erased first
// because its key is read from the slot.
void Stage::remove(std::string_view token) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(token);
  if (it == entries_.end()) return;
  by_age_.erase(it->second.order);
  entries_.erase(it);
}

std::size_t Stage::size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

namespace {

StagedAttachment staged(Stage& stage, StagedFile file) {
  // The description is copied out before the file moves into the store, since the moved-from
  // strings could no longer be relied on.
  StagedAttachment out{"", file.name, file.mime, file.size};
  out.token = stage.insert(std::move(file));
  return out;
}

}  // namespace

// Stages an open file without loading it: the descriptor moves into the store and read_staged
// reads from it later. The caller supplies the size, and an empty or oversized file is refused
// before anything is stored.
std::expected<StagedAttachment, std::string> stage_file(Stage& stage, zolt_client::attachments::Fd file,
                                                        std::string_view name, std::string_view mime,
                                                        std::uint64_t size) {
  if (size == 0) return std::unexpected("that file is empty");
  // Shifting right by 20 turns bytes into MiB for the message: 104857600 would be shown as 100.
  if (size > kMaxStagedFile)
    return std::unexpected("that file is larger than the " + std::to_string(kMaxStagedFile >> 20) +
                           " MiB limit");
  // The generic type says nothing about the content, so the name decides: "photo.JPG" sent as
  // application/octet-stream becomes image/jpeg, while a given image/png is kept.
  const std::string type =
      mime.empty() || mime == "application/octet-stream" ? mime_from_name(name) : std::string(mime);
  StagedFile f{zolt_client::attachments::safe_file_name(name), zolt_client::attachments::clean_mime(type),
               size, std::make_shared<zolt_client::attachments::Fd>(std::move(file))};
  return staged(stage, std::move(f));
}

std::expected<StagedAttachment, std::string> stage_bytes(Stage& stage, std::string_view name,
                                                         std::string_view mime, std::string_view data_b64) {
  // The text's length bounds the bytes: a text far past the limit is refused before decoding.
  if (data_b64.size() / 4 * 3 > kMaxStagedBytes + 3)
    return std::unexpected("paste a smaller file, or attach it with the file picker");
  auto bytes = decode_b64(data_b64);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (bytes->empty()) return std::unexpected("that file is empty");
  // The test before decoding is only an estimate, as padding makes the text look longer than its
  // bytes: 8 characters ending in "==" count as 6 but decode to 4. The decoded size settles it.
  if (bytes->size() > kMaxStagedBytes)
    return std::unexpected("paste a smaller file, or attach it with the file picker");
  const std::string type = mime.empty() ? mime_from_name(name) : std::string(mime);
  StagedFile f{zolt_client::attachments::safe_file_name(name), zolt_client::attachments::clean_mime(type),
               bytes->size(), crypto::to_secret(*bytes)};
  std::fill(bytes->begin(), bytes->end(), std::uint8_t{0});
  return staged(stage, std::move(f));
}

// Returns at most kMaxReadWindow bytes from the offset, so a large file takes several calls. The
// store's mutex is free again once take returns; only this entry's own lock is held while reading,
// and a slow read does not hold up other tokens.
std::expected<crypto::SecretBytes, std::string> read_staged(Stage& stage, std::string_view token,
                                                            std::uint64_t offset, std::uint64_t len) {
  auto entry = stage.take(token);
  if (!entry) return std::unexpected(std::move(entry.error()));
  std::lock_guard lock((*entry)->lock);
  const StagedFile& f = (*entry)->file;
  const std::uint64_t window = std::min(len, kMaxReadWindow);
  if (const auto* held = std::get_if<crypto::SecretBytes>(&f.data)) {
    // Both ends are clamped to the held bytes: with 100 bytes, offset 90 and a window of 50 give
    // 90 to 100, and offset 200 gives an empty result. Clamping the start first also keeps start +
    // window from wrapping around.
    const std::uint64_t start = std::min<std::uint64_t>(offset, held->size());
    const std::uint64_t end = std::min<std::uint64_t>(held->size(), start + window);
    return crypto::SecretBytes(held->begin() + static_cast<std::ptrdiff_t>(start),
                               held->begin() + static_cast<std::ptrdiff_t>(end));
  }
  const auto& fd = std::get<std::shared_ptr<zolt_client::attachments::Fd>>(f.data);
  // File offsets are signed in POSIX, so a value above INT64_MAX could not be passed on as the
  // same position.
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return std::unexpected("preview unavailable");
  crypto::SecretBytes out(window);
  auto got = zolt_client::attachments::pread_full(fd->get(), out, offset);
  if (!got) return std::unexpected(std::move(got.error()));
  // Cut to what was really read; the rest of the buffer is zeros that would pass for file content.
  out.resize(*got);
  return out;
}

// Looks up the text after the last dot, ignoring ASCII case: "Report.final.PDF" gives
// application/pdf. A name without a dot is compared whole, so "png" gives image/png; whatever is
// not in the table falls back to application/octet-stream.
std::string mime_from_name(std::string_view name) {
  const auto dot = name.rfind('.');
  std::string ext(dot == std::string_view::npos ? name : name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 25> kTable{{
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"png", "image/png"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"mp4", "video/mp4"},
      {"m4v", "video/mp4"},
      {"mov", "video/quicktime"},
      {"mkv", "video/x-matroska"},
      {"webm", "video/webm"},
      {"mp3", "audio/mpeg"},
      {"ogg", "audio/ogg"},
      {"opus", "audio/ogg"},
      {"m4a", "audio/mp4"},
      {"aac", "audio/aac"},
      {"weba", "audio/webm"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"txt", "text/plain"},
      {"csv", "text/csv"},
      {"json", "application/json"},
      {"doc", "application/msword"},
      {"xls", "application/vnd.ms-excel"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
  }};
  for (const auto& [e, type] : kTable)
    if (e == ext) return std::string(type);
  return "application/octet-stream";
}

std::expected<crypto::Bytes, std::string> decode_b64(std::string_view text) {
  auto bytes = zolt_proto::b64_decode(text);
  if (!bytes) return std::unexpected("bad data");
  return std::move(*bytes);
}

}  // namespace app::rich
