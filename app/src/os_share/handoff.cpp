/*
 * Passes shared text from one process to another through a small JSON file in the "share-in"
 * folder. write_handoff cuts the text, wraps it in a version 1 record and puts it in place under a
 * fixed name. read_handoff takes a path, accepts it only below that folder, and reads it by its
 * steps from there.
 */
#include "app/os_share/handoff.hpp"

#include <system_error>

#include "app/lib/files.hpp"

namespace app::os_share {
namespace fs = std::filesystem;

// The result may be shorter than max: "abcé" is 5 bytes, and with max 4 the cut falls inside "é",
// so "abc" is returned.
std::string_view cut_utf8(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t end = max;
  // Step back over continuation bytes to the lead byte of the character that would be split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::optional<fs::path> share_in_dir(const Env& env) {
  auto folder = local_app_folder(env);
  if (!folder) return std::nullopt;
  return *folder / "share-in";
}

std::expected<fs::path, std::string> write_handoff(const fs::path& folder, std::string_view text) {
  std::string json;
  Handoff{1, std::string(cut_utf8(text))}.serialize(json);
  auto target = folder / kHandoffName;
  auto temp = target;
  temp += ".tmp";  // "zoltshare.tmp": never taken for a hand-off file itself
  auto written =
      files::replace(target, temp, {reinterpret_cast<const std::uint8_t*>(json.data()), json.size()}, 0600);
  if (!written) return std::unexpected(std::move(written.error()));
  return target;
}

namespace {

fs::path absolute_lexical(const fs::path& p) {
  if (p.is_absolute()) return p.lexically_normal();
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  if (ec) return {};
  return (cwd / p).lexically_normal();
}

// Gives the names leading from folder down to path: "/a/in/x" below "/a/in" gives "x". The folder
// itself, or a path that leaves it, gives nothing.
std::optional<std::vector<std::string>> steps_below(const fs::path& path, const fs::path& folder) {
  if (folder.empty()) return std::nullopt;
  auto rel = path.lexically_relative(folder);
  if (rel.empty() || rel == ".") return std::nullopt;
  std::vector<std::string> steps;
  for (const auto& part : rel) {
    auto s = part.string();
    if (s == ".." || s == "." || s.empty()) return std::nullopt;
    steps.push_back(std::move(s));
  }
  return steps;
}

}  // namespace

std::optional<std::vector<std::string>> steps_inside(const fs::path& path, const fs::path& folder) {
  // Checked before normalising, which would turn "in/link/../x" into "in/x" although the system
  // follows the link first.
  for (const auto& part : path)
    if (part == "..") return std::nullopt;
  auto p = absolute_lexical(path);
  if (p.empty()) return std::nullopt;
  auto f = absolute_lexical(folder);
  if (auto steps = steps_below(p, f)) return steps;
  std::error_code ec;
  // The folder may be reached through a link while the path names its real place, so the resolved
  // folder is tried as well.
  auto canonical = fs::canonical(folder, ec);
  if (ec || canonical == f) return std::nullopt;
  return steps_below(p, canonical);
}

bool is_inside(const fs::path& path, std::span<const fs::path> folders) {
  for (const auto& f : folders)
    if (steps_inside(path, f)) return true;
  return false;
}

std::optional<std::string> read_handoff(const fs::path& path, const std::optional<fs::path>& share_in) {
  if (path.extension() != std::string(".").append(kHandoffExtension)) return std::nullopt;
  if (!share_in) return std::nullopt;
  auto steps = steps_inside(path, *share_in);
  if (!steps) return std::nullopt;
  auto bytes = files::read_below(*share_in, *steps, kMaxFile);
  if (!bytes) return std::nullopt;
  auto record = Handoff::from_json(*bytes);
  if (!record || record->v != 1) return std::nullopt;
  // Cut again on reading, as the file need not come from write_handoff and may hold a longer text.
  return std::string(cut_utf8(record->text));
}

// The record, compiled once here.
auto Handoff::json_table() {
  using jsonrec::field;
  return jsonrec::record<Handoff>("Handoff", field("v", &Handoff::v), field("text", &Handoff::text));
}
JSONREC_DEFINE(Handoff)
}  // namespace app::os_share
