/*
 * Compares message deadlines with a single reading of the clock, then deals with the attachments
 * of the expired ones in a second loop, after the last conversation. It works on the state in
 * place, neither locking nor saving it here.
 */
#include "purge.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "zolt_client/files/store.hpp"
#include "zolt_client/lib/helpers.hpp"

namespace zolt_client::rich::detail {

std::vector<ClientEvent> purge_expired(State& state) {
  const std::uint64_t now = now_ms();
  // An explicit expiry wins over ttl; with neither, the message never expires. A ts of 1000 and a
  // ttl of 5 give 1000 + 5000 = 6000. Sums that would overflow stop at UINT64_MAX instead of
  // wrapping to an early deadline.
  auto deadline = [](const Message& m) -> std::optional<std::uint64_t> {
    if (m.expires_ms) return m.expires_ms;
    if (!m.ttl) return std::nullopt;
    const std::uint64_t span = *m.ttl > UINT64_MAX / 1000 ? UINT64_MAX : *m.ttl * 1000;
    return m.ts > UINT64_MAX - span ? UINT64_MAX : m.ts + span;
  };
  std::vector<ClientEvent> events;
  std::vector<Attachment> gone;
  for (auto& [conversation, list] : state.messages) {
    std::vector<std::string> ids;
    Message::List kept;
    for (auto& m : list) {
      auto due = deadline(m);
      if (due && *due <= now) {
        ids.push_back(m.id);
        if (m.att) gone.push_back(std::move(*m.att));
      } else {
        kept.push_back(std::move(m));
      }
    }
    if (ids.empty()) continue;
    const std::set<std::string> removed(ids.begin(), ids.end());
    for (auto& m : kept)
      if (m.reply && removed.contains(m.reply->id)) m.reply->preview.clear();
    list = std::move(kept);
    events.push_back(ClientEvent{ClientEvent::Expired{conversation, std::move(ids)}});
  }
  for (const auto& att : gone) {
    auto& deletes = state.rich.blob_deletes;
    // The search keeps an id from being listed twice when expired messages share an attachment.
    if (att.owner && std::find(deletes.begin(), deletes.end(), att.id) == deletes.end())
      deletes.push_back(att.id);
    if (!attachments::attachment_in_use(state, att.id)) attachments::delete_attachment_file(state, att.id);
  }
  return events;
}

}  // namespace zolt_client::rich::detail
