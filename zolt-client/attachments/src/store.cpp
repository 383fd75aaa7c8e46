/*
 * Keeps attachment files in one flat folder beside the state file, each finished file named by its
 * 64-digit hex id. Files still in transit carry dotted names, ".dl-" for downloads and ".up-" for
 * uploads, and the listing skips those, so trimming neither counts nor removes them. Ids handed in
 * are checked for hex before they become part of a path. Messages hold a downloaded flag that has
 * to follow the folder, so trimming clears it for the files it removes.
 */
#include "zolt_client/attachments/store.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "zolt_client/attachments/checks.hpp"
#include "zolt_proto/encoding.hpp"

namespace zolt_client::attachments {

namespace fs = std::filesystem;

namespace {

Error not_an_id() {
  return Error::security("not an attachment id");
}

// Walks all saved items, so the cost grows with their number. Kept apart from the message lookup
// because trimming spares saved items only.
bool saved_uses(const State& state, std::string_view id) {
  for (const auto& [_, item] : state.rich.saved)
    if (item.message.att && item.message.att->id == id) return true;
  return false;
}

}  // namespace

fs::path attachments_dir(const State& state) {
  fs::path parent = state.file ? state.file->path().parent_path() : fs::path();
  // A state file given as a bare name has an empty parent, which would otherwise lose the "this
  // folder" meaning; it becomes "./attachments".
  if (parent.empty()) parent = ".";
  return parent / "attachments";
}

std::expected<fs::path, Error> final_path(const fs::path& store, std::string_view id) {
  if (!is_hex64(id)) return std::unexpected(not_an_id());
  return store / std::string(id);
}

std::expected<fs::path, Error> partial_path(const fs::path& store, std::string_view id) {
  if (!is_hex64(id)) return std::unexpected(not_an_id());
  return store / (".dl-" + std::string(id));
}

std::expected<Attachment, Error> find_attachment(const State& state, std::string_view conversation,
                                                 std::string_view message) {
  const auto m = state.messages.find(conversation, message);
  if (!m || !m->att) return std::unexpected(Error::not_found());
  return *m->att;
}

void mark_downloaded(State& state, std::string_view conversation, std::string_view message) {
  state.messages.update(conversation, message, [](Message& m) {
    if (m.att) m.att->downloaded = true;
  });
}

bool attachment_in_use(const State& state, std::string_view id) {
  if (saved_uses(state, id)) return true;
  return state.messages.carries_file(id);
}

// Does not ask whether the file is still used; a caller with an id that may be shared has to ask
// attachment_in_use first. A bad id or a failed removal is passed over silently.
void delete_attachment_file(const State& state, std::string_view id) {
  auto path = final_path(attachments_dir(state), id);
  if (!path) return;
  std::error_code ec;
  fs::remove(*path, ec);
}

bool is_upload_name(std::string_view tmp) {
  // Four characters of prefix and 16 hex digits make 20. The size test comes first because
  // substr(4) throws on a shorter name.
  return tmp.size() == 20 && tmp.starts_with(".up-") && zolt_proto::is_lower_hex(tmp.substr(4), 16);
}

std::expected<void, Error> keep_uploaded(const fs::path& store, std::string_view tmp,
                                         std::string_view blob_id) {
  if (!zolt_proto::is_lower_hex(blob_id, 64)) return std::unexpected(Error::protocol("bad blob id"));
  if (!is_upload_name(tmp)) return std::unexpected(not_an_id());
  std::error_code ec;
  const fs::path from = store / std::string(tmp);
  // A temporary file that is gone counts as success, so calling this again after the rename does
  // no harm.
  if (!fs::exists(from, ec)) return {};
  fs::rename(from, store / std::string(blob_id), ec);
  if (ec) return std::unexpected(Error::storage(ec.message()));
  return {};
}

std::vector<StoreEntry> list_store(const fs::path& store) {
  std::vector<StoreEntry> out;
  std::error_code ec;
  fs::directory_iterator it(store, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.starts_with(".")) continue;
    struct stat st {};
    // lstat describes a link itself, where stat would describe its target and let the link
    // through.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;  // folders, links
    out.push_back({static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                   static_cast<std::uint64_t>(st.st_size), name});
  }
  return out;
}

void trim_attachments(State& state, std::uint64_t limit) {
  const fs::path store = attachments_dir(state);
  std::vector<StoreEntry> entries = list_store(store);
  std::uint64_t total = 0;
  for (const auto& e : entries) total += e.size;
  if (total <= limit) return;
  std::sort(entries.begin(), entries.end());
  for (const auto& e : entries) {
    if (total <= limit) break;
    // Saved files are spared but still count in the total, so the folder can stay above the limit.
    if (saved_uses(state, e.name)) continue;
    std::error_code ec;
    // remove also returns false for a file already gone; then neither the total nor the flags
    // change.
    if (!fs::remove(store / e.name, ec) || ec) continue;
    total -= e.size;
    state.messages.update_file(e.name, [](Message& m) { m.att->downloaded = false; });
  }
}

}  // namespace zolt_client::attachments
