#include "zolt_client/base/kept.hpp"

#include <atomic>
#include <cstdio>

namespace zolt_client::kept {

namespace {
std::atomic<WarningSink> sink{nullptr};

void to_stderr(std::string_view text) {
  std::fprintf(stderr, "warning: %.*s\n", static_cast<int>(text.size()), text.data());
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
  const WarningSink s = sink.load();
  (s ? s : to_stderr)(text);
}

}  // namespace zolt_client::kept
