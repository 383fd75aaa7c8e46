/*
 * Words the warning about a stored value that could not be read and hands it to one process-wide
 * sink, or to the log while none is set.
 */
#include "zolt_client/base/kept.hpp"

#include <atomic>

#include "zolt_client/base/log.hpp"

namespace zolt_client::inline base::kept {

namespace {
std::atomic<WarningSink> sink{nullptr};

// The same target as the saved state's own kept members.
constexpr log::Target kStateTarget("state");
void to_log(std::string_view text) {
  log::warn(kStateTarget, text);
}
}  // namespace

void set_warning_sink(WarningSink s) {
  sink.store(s);
}

void warn_unread(std::string_view record, std::string_view key) {
  std::string text = "stored ";
  text.append(record);
  if (key.empty())
    text.append(" could not be read; its stored value is kept unchanged");
  else
    text.append(" member `").append(key).append("` could not be read; its stored value is kept unchanged");
  // Loaded once, so a sink cleared by another thread between test and call cannot become a null
  // call.
  const WarningSink s = sink.load();
  (s ? s : to_log)(text);
}

}  // namespace zolt_client::inline base::kept
