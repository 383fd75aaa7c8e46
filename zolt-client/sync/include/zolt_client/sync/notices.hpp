#pragma once
// The notifications this device has already shown, kept on disk so that none is shown twice: a
// round's events reach the desktop before its state is written, so a program stopped in between
// gets the same items again after its restart and would notify them again. Each entry is a digest
// of the conversation and message ids (no id is kept in the clear); the newest few hundred are
// kept.

#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace zolt_client::inline sync {

inline constexpr std::string_view kNoticeJournalName = "notified.log";

class NoticeJournal {
 public:
  explicit NoticeJournal(std::filesystem::path file) : file_(std::move(file)) {}

  // True the first time for this message: it is then on disk before the answer. A journal that
  // cannot be written answers true (a notification too many rather than one lost).
  bool first(std::string_view conversation, std::string_view id);

  static constexpr std::size_t kKept = 256;

 private:
  void load();
  bool append(const std::string& entry);
  void compact();

  std::filesystem::path file_;
  std::mutex m_;
  bool loaded_ = false;
  std::deque<std::string> entries_;
  std::size_t on_disk_ = 0;
};

}  // namespace zolt_client::inline sync
