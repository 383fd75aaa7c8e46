/*
 * Remembers on disk which notifications were already let through, so a restarted process does not
 * show one twice. A conversation and id become one fixed-length entry; first() loads the file on
 * first use and answers false for an entry it knows. A new entry is appended and synced before the
 * answer is true, and a file grown too long is rewritten. The load, append and compact steps take
 * no lock and rely on first() holding m_.
 */
#include "zolt_client/sync/notices.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <system_error>

#include "crypto/crypto.hpp"
#include "sync_target.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_proto/encoding.hpp"

namespace zolt_client::inline sync {
namespace {

std::string entry_of(std::string_view conversation, std::string_view id) {
  std::string both(conversation);
  both += '/';
  both += id;
  auto digest = crypto::sha256(crypto::view(both));
  // Sixteen digest bytes give 32 hex digits, the line length load() accepts.
  return zolt_proto::hex_encode(crypto::ByteView(digest.data(), 16));
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

void NoticeJournal::load() {
  if (loaded_) return;
  loaded_ = true;
  std::ifstream in(file_);
  std::string line;
  while (std::getline(in, line))
    if (line.size() == 32) entries_.push_back(line);
  // Counted before the trim, since compact() goes by the lines in the file, not the entries in
  // memory.
  on_disk_ = entries_.size();
  while (entries_.size() > kKept) entries_.pop_front();
}

bool NoticeJournal::append(const std::string& entry) {
  const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = write_all(fd, entry + "\n") && ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Past twice the kept entries the file is written again with the kept ones alone.
void NoticeJournal::compact() {
  // With kKept at 100, the 201st line brings a rewrite down to 100, and the next comes 101 entries
  // later.
  if (on_disk_ <= 2 * kKept) return;
  std::filesystem::path tmp = file_;
  tmp += ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string text;
  for (const auto& e : entries_) text += e + "\n";
  const bool ok = write_all(fd, text) && ::fsync(fd) == 0;
  ::close(fd);
  std::error_code ec;
  // Renamed only once synced, so the old list stays whole until then; after a failure on_disk_ is
  // unchanged and the next new entry tries again.
  if (ok) std::filesystem::rename(tmp, file_, ec);
  if (!ok || ec) {
    std::filesystem::remove(tmp, ec);
    return;
  }
  on_disk_ = entries_.size();
}

bool NoticeJournal::first(std::string_view conversation, std::string_view id) {
  const std::string entry = entry_of(conversation, id);
  std::lock_guard l(m_);
  load();
  if (std::find(entries_.begin(), entries_.end(), entry) != entries_.end()) return false;
  if (!append(entry)) {
    log::warn(kSyncTarget, "notifications: the list of shown ones could not be written");
    // The entry is not remembered either, so a repeat is let through again rather than a first
    // notice lost.
    return true;
  }
  entries_.push_back(entry);
  ++on_disk_;
  while (entries_.size() > kKept) entries_.pop_front();
  compact();
  return true;
}

}  // namespace zolt_client::inline sync
