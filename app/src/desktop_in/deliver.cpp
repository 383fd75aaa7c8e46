/*
 * Turns paths given to the program into one waiting share and tells the page about it. Start
 * arguments go through file_args and resolved to deliver, while clipboard_paths makes a path list
 * out of copied text. deliver opens the paths one by one, takes a handoff's text or stages the
 * file, then merges the result into the pending share with join. The event goes out last, once the
 * pending share already holds the new content.
 */
#include "app/desktop_in/deliver.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "app/lib/app.hpp"
#include "app/os_share/handoff.hpp"
#include "app/rich/stage.hpp"
#include "jsonrec/utf8.hpp"
#include "zolt_client/attachments/io.hpp"

namespace app::desktop_in {
namespace fs = std::filesystem;

namespace {

// Gives -1 for a character that is no hex digit, so the caller can keep a stray '%' as plain text.
int percent_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool blank_text(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  return true;
}

// The bytes as UTF-8, each byte that starts no well-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  if (jsonrec::utf8::valid(bytes)) return std::string(bytes);
  std::string out;
  for (std::size_t pos = 0; pos < bytes.size();) {
    if (auto c = jsonrec::utf8::next(bytes, pos)) {
      jsonrec::utf8::append(out, *c);
    } else {
      jsonrec::utf8::append(out, 0xFFFD);
      ++pos;
    }
  }
  return out;
}

// The newline goes only between two non-empty parts: "a" and "b" give "a\nb", while an empty part
// on either side adds no blank line.
void join_line(std::string& to, std::string_view more) {
  if (more.empty()) return;
  if (!to.empty()) to += '\n';
  to += more;
}

// The file at `path` opened for reading when it is a regular file once links are followed; a
// device, a pipe or a folder is never opened for reading (O_NONBLOCK: opening a pipe cannot hang).
std::optional<zolt_client::attachments::Fd> open_if_regular(const fs::path& path, std::uint64_t& size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  zolt_client::attachments::Fd file(fd);
  struct stat st {};
  // The type is read from the open descriptor, not from the path, so a path that is swapped
  // meanwhile cannot make the check and the later read see different files.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  size = static_cast<std::uint64_t>(st.st_size);
  return file;
}

}  // namespace

std::vector<fs::path> file_args(std::span<const std::string> args, std::size_t skip) {
  std::vector<fs::path> out;
  for (std::size_t i = skip; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.starts_with("-")) continue;
    if (a.starts_with("file://"))
      out.emplace_back(percent_decode(std::string_view(a).substr(7)));
    else
      out.emplace_back(a);
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a cut-off "%4" at the end stays as it is, and so
    // does "%zz".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = percent_digit(text[i + 1]), lo = percent_digit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // For "%2F" the digits are 2 and 15, so 2 * 16 + 15 = 47, which is '/'.
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    bytes += text[i];
  }
  // Checked after all escapes are decoded, because one character may span several of them:
  // "%C3%A9" is two bytes but a single letter.
  return lossy_utf8(bytes);
}

std::vector<fs::path> resolved(std::vector<fs::path> paths, const fs::path& cwd) {
  for (auto& p : paths)
    if (p.is_relative() && !p.empty()) {
      // A relative path cannot be placed without an absolute folder, and then the whole list is
      // given up, absolute paths included.
      if (!cwd.is_absolute()) return {};
      // Works on the text alone, without touching the disk: "../a" in "/home/u" becomes "/home/a".
      p = (cwd / p).lexically_normal();
    }
  return paths;
}

std::vector<fs::path> clipboard_paths(std::string_view text) {
  std::vector<fs::path> out;
  bool first = true;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without a further newline this was the last line, and the emptied text ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const bool was_first = std::exchange(first, false);
    // File managers may put the operation before the list. It is skipped on the first line only.
    if (was_first && (line == "copy" || line == "cut")) continue;
    if (line.empty() || line.starts_with("#")) continue;
    std::string_view rest;
    if (line.starts_with("file:///"))
      rest = line.substr(7);
    else if (line.starts_with("file://localhost/"))
      rest = line.substr(16);
    else
      continue;  // another machine's file or no file at all
    out.emplace_back(percent_decode(rest));
  }
  return out;
}

// Merges `fresh` into what already waits and returns the tokens of the items that found no room.
// The caller must remove those from the stage, since nothing refers to them any more.
std::vector<std::string> join(std::optional<share::SharePayload>& waiting, share::SharePayload fresh) {
  std::vector<std::string> dropped;
  if (!waiting) {
    waiting = std::move(fresh);
    return dropped;
  }
  share::SharePayload& w = *waiting;
  join_line(w.text, fresh.text);
  // Cut again after joining: two texts that each fit may exceed the limit together.
  w.text = std::string(os_share::cut_utf8(w.text));
  for (auto& item : fresh.items) {
    if (w.items.size() < share::kMaxItems)
      w.items.push_back(std::move(item));
    else
      dropped.push_back(std::move(item.token));
  }
  // Once a share, the waiting payload stays one; otherwise the newer source replaces the older.
  if (w.source != share::ShareSource::share) w.source = fresh.source;
  w.at = fresh.at;
  return dropped;
}

// Returns the number of files staged, so a delivery of text alone gives 0 although the event is
// sent. Paths that do not open as regular files are skipped without an error.
std::size_t deliver(App& app, std::span<const fs::path> paths, share::ShareSource source,
                    std::optional<share::DropPoint> at) {
  const auto vars = app.environment();
  const std::optional<fs::path> share_in = os_share::share_in_dir([&vars](std::string_view name) {
    for (const auto& [k, v] : vars)
      if (k == name) return std::optional<std::string>(v);
    return std::optional<std::string>();
  });
  auto in_share_in = [&](const fs::path& p) {
    return share_in && os_share::steps_inside(p, *share_in).has_value();
  };
  share::SharePayload payload{"", {}, source, at};
  for (const fs::path& path : paths) {
    std::uint64_t size = 0;
    auto file = open_if_regular(path, size);
    if (!file) continue;
    if (auto text = os_share::read_handoff(path, share_in)) {
      join_line(payload.text, *text);
      payload.source = share::ShareSource::share;
      std::error_code ec;
      if (in_share_in(path)) fs::remove(path, ec);
      continue;
    }
    // Goes on instead of stopping, so a handoff text later in the list is still read when the
    // items are full.
    if (payload.items.size() >= share::kMaxItems) continue;
    std::string name = lossy_utf8(path.filename().string());
    if (name.empty()) name = "file";
    auto staged = rich::stage_file(app.stage(), std::move(*file), name, "", size);
    if (staged) payload.items.push_back(std::move(*staged));
    if (in_share_in(path)) {
      // The staged copy stays readable through its open file.
      payload.source = share::ShareSource::share;
      std::error_code ec;
      fs::remove(path, ec);
    }
  }
  payload.text = std::string(os_share::cut_utf8(payload.text));
  // With no item and only white space for text, the waiting share stays untouched and the page
  // hears nothing.
  if (payload.items.empty() && blank_text(payload.text)) return 0;
  // Counted now, because the payload is moved away in the update below.
  const std::size_t staged = payload.items.size();
  std::vector<std::string> dropped;
  app.pending_share().update(
      [&](std::optional<share::SharePayload>& waiting) { dropped = join(waiting, std::move(payload)); });
  // Removed after the update has returned, so the stage is not called from inside it.
  for (const auto& token : dropped) app.stage().remove(token);
  app.emit(kEvent, "null");
  return staged;
}

// Skips the first argument, the program's own name.
std::size_t deliver_start(App& app, std::span<const std::string> args, const fs::path& cwd) {
  const auto paths = resolved(file_args(args, 1), cwd);
  if (paths.empty()) return 0;
  return deliver(app, paths, share::ShareSource::open);
}

}  // namespace app::desktop_in
