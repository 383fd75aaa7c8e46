#include "posting.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <string>

#include "zolt_client/files/checks.hpp"
#include "zolt_client/files/store.hpp"
#include "zolt_client/lib/helpers.hpp"
#include "zolt_proto/clock.hpp"

namespace zolt_client::rich::detail {

std::expected<void, Error> check_can_post(const State& state, std::string_view conversation) {
  auto it = state.conversations.find(std::string(conversation));
  if (it == state.conversations.end()) return std::unexpected(Error::not_found());
  if (!it->second.active) return std::unexpected(Error::invalid("you are no longer in this conversation"));
  if (it->second.archived)
    return std::unexpected(Error::invalid("this conversation is archived (read-only); unarchive it to post"));
  if (state.teams.log.recover.contains(std::string(conversation)))
    return std::unexpected(
        Error::invalid("this conversation is undoing an unauthorised change; try again in a moment"));
  return {};
}

void recount_thread_replies(State& state, std::string_view conversation, std::string_view id) {
  auto list = state.messages.find(std::string(conversation));
  if (list == state.messages.end()) return;
  auto& messages = list->second;
  auto self = std::find_if(messages.begin(), messages.end(), [&](const Message& m) { return m.id == id; });
  if (self == messages.end()) return;
  if (self->thread && *self->thread != id) {
    auto root = std::find_if(messages.begin(), messages.end(),
                             [&](const Message& m) { return m.id == *self->thread; });
    if (root != messages.end() && root->replies < std::numeric_limits<std::uint32_t>::max()) ++root->replies;
  }
  const auto n = std::count_if(messages.begin(), messages.end(),
                               [&](const Message& m) { return &m != &*self && m.thread && *m.thread == id; });
  self->replies =
      static_cast<std::uint32_t>(std::min<std::int64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

std::optional<ReplyRef> reply_ref(const State& state, std::string_view conversation, std::string_view id) {
  const Message* m = state.message(conversation, id);
  if (!m) return std::nullopt;
  std::string source = m->body;
  if (m->att)
    source =
        m->att->caption && !m->att->caption->empty() ? *m->att->caption : attachments::preview_text(*m->att);
  return ReplyRef{m->id, user_id_or_empty(m->from), ReplyRef::make_preview(source)};
}

Error outbox_add_text(State& state, std::string id, std::string conversation, std::string text,
                      std::optional<std::string> reply_to, const Error& failure) {
  if (state.rich.outbox.size() >= OutboxItem::max_items) return Error::invalid("too many unsent messages");
  OutboxItem item;
  item.id = std::move(id);
  item.conversation = std::move(conversation);
  item.created = now_ms();
  item.tries = 1;
  item.next_try = zolt_proto::unix_now() + 15;
  item.error = failure.to_string();
  item.text = std::move(text);
  item.reply_to = std::move(reply_to);
  state.rich.outbox.push_back(std::move(item));
  if (auto saved = state.save(); !saved) return saved.error();
  return Error::queued(failure.to_string());
}

Message push_system_line(State& state, std::string_view conversation, std::string text, std::uint64_t ts) {
  Message line;
  line.id = random_hex(8);
  line.system = std::move(text);
  line.ts = ts;
  state.messages[std::string(conversation)].push_back(line);
  return line;
}

std::string duration_text(std::optional<std::uint64_t> seconds) {
  if (!seconds) return "off";
  switch (*seconds) {
    case 300:
      return "5 minutes";
    case 3600:
      return "1 hour";
    case 86400:
      return "1 day";
    case 604800:
      return "1 week";
    case 2419200:
      return "4 weeks";
    default:
      return std::to_string(*seconds) + " seconds";
  }
}

std::vector<ClientEvent> purge_expired(State& state) {
  const std::uint64_t now = now_ms();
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
    if (att.owner && std::find(deletes.begin(), deletes.end(), att.id) == deletes.end())
      deletes.push_back(att.id);
    if (!attachments::attachment_in_use(state, att.id)) attachments::delete_attachment_file(state, att.id);
  }
  return events;
}

}  // namespace zolt_client::rich::detail
