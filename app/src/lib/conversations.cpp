#include "app/lib/conversations.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <set>

#include "app/lib/app.hpp"
#include "app/lib/commands.hpp"
#include "app/lib/views.hpp"
#include "bip39/mnemonic.hpp"
#include "zolt_client/base/text.hpp"
#include "zolt_client/base/unicode.hpp"
#include "zolt_client/messaging/contacts.hpp"
#include "zolt_client/messaging/dispatch.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/reads.hpp"
#include "zolt_client/state_ops/keeping.hpp"
#include "zolt_client/state_ops/outbox.hpp"
#include "zolt_client/team/operations.hpp"
#include "zolt_proto/encoding.hpp"
#include "zolt_proto/identity.hpp"
#include "zolt_proto/safety.hpp"

namespace app {

using zolt_client::Contact;
using zolt_client::Error;
using zolt_client::Message;
using zolt_client::State;

namespace {

// Walks the live state's messages (conversations in ascending order, each in its stored order).
using Walk = std::function<void(const zolt_client::Messages::VisitIn&)>;

Walk walk_live(const State& state, std::optional<std::string_view> only = std::nullopt) {
  return [&state, only](const zolt_client::Messages::VisitIn& visit) {
    if (!only) return state.messages.for_each(visit);
    const std::string conversation(*only);
    state.messages.for_each(conversation, [&](const Message& m) { visit(conversation, m); });
  };
}

// Over the live state.
std::vector<ActivityItem> activity_in(const State& state, const Walk& walk, std::size_t limit) {
  const std::string me = state.my_user_id();
  std::vector<ActivityItem> out;
  // A reaction is unread when it came after the newest read message of its conversation, known
  // once the whole conversation was walked.
  std::map<std::string, std::uint64_t, std::less<>> watermark;
  std::vector<std::size_t> reactions;
  walk([&](const std::string& conversation, const Message& m) {
    if (!state.conversations.contains(conversation)) return;
    if (m.read) {
      std::uint64_t& w = watermark[conversation];
      w = std::max(w, m.ts);
    }
    if (m.mentions_me && !m.mine) {
      auto by = zolt_proto::user_id_of(m.from);
      out.push_back({conversation, m.id, ActivityKind::mention, by ? std::move(*by) : std::string(), "", m.ts,
                     !m.read});
    } else if (m.mine) {
      for (const auto& [account, reaction] : m.reactions)
        if (account != me) {
          reactions.push_back(out.size());
          out.push_back(
              {conversation, m.id, ActivityKind::reaction, account, reaction.emoji, reaction.ts, false});
        }
    }
  });
  for (const std::size_t i : reactions) {
    auto w = watermark.find(out[i].conversation);
    out[i].unread = out[i].ts > (w == watermark.end() ? 0 : w->second);
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.ts > b.ts; });
  if (out.size() > std::min(limit, kMaxListed)) out.resize(std::min(limit, kMaxListed));
  return out;
}

// The same over the state as last committed, by the index of what the activity reads on a reader
// (`c`): the messages that can hold an item, newest item first, until the `limit` newest are
// known; of a conversation's read messages only its newest. What expired since is passed over.
std::expected<std::vector<ActivityItem>, Error> activity_read(const State& state,
                                                              zolt_client::store::Connection& c,
                                                              std::size_t limit) {
  limit = std::min(limit, kMaxListed);
  const std::string me = state.my_user_id();
  const zolt_client::Shown shown = [&](const std::string& conversation, const Message& m) {
    return state.conversations.contains(conversation) && !expired_since_saved(m);
  };
  // Both reads of one commit.
  struct OneRead {
    zolt_client::store::Connection& c;
    bool open = !c.in_transaction() && c.exec("BEGIN").has_value();
    ~OneRead() {
      if (open) (void)c.exec("COMMIT");
    }
  } one{c};
  struct Found {
    ActivityItem item;
    std::int64_t seq;
    std::size_t sub;  // its place among the message's items
  };
  std::vector<Found> found;
  std::priority_queue<std::uint64_t, std::vector<std::uint64_t>, std::greater<>>
      newest;  // the `limit` newest times
  auto take = [&](ActivityItem item, std::int64_t seq, std::size_t sub) {
    newest.push(item.ts);
    if (newest.size() > limit) newest.pop();
    found.push_back({std::move(item), seq, sub});
  };
  auto walked = zolt_client::for_each_activity(
      c, [&](const std::string& conversation, std::int64_t seq, std::uint64_t at_most, const Message& m) {
        // No item of this message or of those after it is newer than the `limit` found.
        if (limit == 0 || (newest.size() == limit && at_most < newest.top())) return false;
        if (!shown(conversation, m)) return true;
        if (m.mentions_me && !m.mine) {
          auto by = zolt_proto::user_id_of(m.from);
          take({conversation, m.id, ActivityKind::mention, by ? std::move(*by) : std::string(), "", m.ts,
                !m.read},
               seq, 0);
        } else if (m.mine) {
          std::size_t sub = 0;
          for (const auto& [account, reaction] : m.reactions)
            if (account != me)
              take({conversation, m.id, ActivityKind::reaction, account, reaction.emoji, reaction.ts, false},
                   seq, sub++);
        }
        return true;
      });
  if (!walked) return std::unexpected(std::move(walked.error()));
  // Newest first; equal times in the order of the stored messages, as the live feed has them.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    if (a.item.ts != b.item.ts) return a.item.ts > b.item.ts;
    if (a.item.conversation != b.item.conversation) return a.item.conversation < b.item.conversation;
    if (a.seq != b.seq) return a.seq < b.seq;
    return a.sub < b.sub;
  });
  if (found.size() > limit) found.resize(limit);
  // A reaction is unread when it came after the newest read message of its conversation.
  std::map<std::string, std::optional<std::uint64_t>, std::less<>> read_up_to;
  std::vector<ActivityItem> out;
  out.reserve(found.size());
  for (Found& f : found) {
    if (f.item.kind == ActivityKind::reaction) {
      auto w = read_up_to.find(f.item.conversation);
      if (w == read_up_to.end()) {
        auto t = zolt_client::newest_read_time(c, f.item.conversation, shown);
        if (!t) return std::unexpected(std::move(t.error()));
        w = read_up_to.emplace(f.item.conversation, *t).first;
      }
      f.item.unread = f.item.ts > w->second.value_or(0);
    }
    out.push_back(std::move(f.item));
  }
  return out;
}

}  // namespace

std::vector<ActivityItem> activity_feed(const State& state, std::size_t limit) {
  return activity_in(state, walk_live(state), limit);
}

std::vector<std::string> search_terms(std::string_view query) {
  std::vector<std::string> terms;
  const std::string_view q = zolt_client::text::trim(query);
  std::size_t i = 0, start = 0;
  bool in_term = false;
  while (i < q.size()) {
    const std::size_t at = i;
    const char32_t c = zolt_client::text::next_scalar(q, i);
    const bool space = zolt_client::text::is_white_space(c);
    if (space && in_term) terms.push_back(zolt_client::text::to_lower_full(q.substr(start, at - start)));
    if (!space && !in_term) start = at;
    in_term = !space;
  }
  if (in_term) terms.push_back(zolt_client::text::to_lower_full(q.substr(start)));
  return terms;
}

namespace {

// The hits over a state whose expiry sweep has run.
std::vector<SearchHit> hits_in(const State& state, const std::vector<std::string>& terms,
                               std::optional<std::string_view> conversation, std::size_t limit) {
  std::vector<SearchHit> hits;
  for (const auto& id : state.messages.lists()) {
    if (conversation && id != *conversation) continue;
    if (!state.conversations.contains(id)) continue;
    state.messages.for_each(id, [&](const Message& m) {
      if (m.system || m.deleted) return;
      const std::string text =
          zolt_client::text::to_lower_full(m.body + " " + (m.att ? m.att->name : std::string()));
      const bool hit = std::all_of(terms.begin(), terms.end(),
                                   [&](const std::string& t) { return text.find(t) != std::string::npos; });
      if (hit) hits.push_back({id, m});
    });
  }
  std::stable_sort(hits.begin(), hits.end(),
                   [](const auto& a, const auto& b) { return a.message.ts > b.message.ts; });
  if (hits.size() > std::min(limit, kMaxListed)) hits.resize(std::min(limit, kMaxListed));
  for (SearchHit& h : hits) h.message = for_page(state, std::move(h.message));
  return hits;
}

}  // namespace

std::vector<SearchHit> search(State& state, const std::vector<std::string>& terms,
                              std::optional<std::string_view> conversation, std::size_t limit) {
  zolt_client::expire_before_view(state);
  return hits_in(state, terms, conversation, limit);
}

// The reads the page draws from answer from the state as last committed, never behind the
// client-state lock (read_state).
Result<std::vector<zolt_client::ConversationInfo>> commands::conversations(const Call&, Session& session,
                                                                           NoArgs&) {
  return read_state(*session.state, [](const State& state, State*) { return conversation_list(state); });
}

Result<std::optional<std::string>> commands::conversation_waiting(const Call&, Session& session,
                                                                  ConversationArgs& args) {
  return read_state(*session.state, [&](const State& state, State*) {
    return zolt_client::team::channel_waiting(state, args.conversation);
  });
}

namespace {

// Whether a message read from the database is still shown: the live state's expiry sweep removes
// the ones whose time is up before every view.
bool not_expired(const Message& m, std::uint64_t now) {
  auto t = zolt_client::Messages::time_up(m);
  return !t || *t > now;
}

// Messages read from a reader as the page receives them; the saved members are read only for a
// request of someone else's to explain.
Message::List for_page_read(zolt_client::SharedState& shared, Message::List list) {
  std::shared_ptr<const zolt_client::ViewedState> saved;
  for (Message& m : list) {
    if (!m.mine && m.request && !saved) saved = shared.committed.read();
    if (saved) {
      m = for_page(saved->state, std::move(m));
    } else if (m.att) {
      m.att->key.clear();
    }
  }
  return list;
}

// A read of the last commit on a reader: `read(reader, keep)`, where `keep` leaves out what has
// expired, its messages made ready for the page. Nothing before the first save, when the caller
// reads the live state under the lock instead.
template <class Read>
std::optional<Result<Message::List>> from_committed(zolt_client::SharedState& shared, Read&& read) {
  auto db = shared.committed.database();
  if (!db) return std::nullopt;
  auto reader = db->reader();
  if (!reader) return fail(std::move(reader.error()));
  const std::uint64_t now = zolt_client::now_ms();
  auto read_out = read(**reader, [now](const std::string&, const Message& m) { return not_expired(m, now); });
  if (!read_out) return fail(std::move(read_out.error()));
  return for_page_read(shared, std::move(*read_out));
}

// Where the message `id` stands in the chat of the live state, counted from its oldest.
std::optional<std::size_t> position_of(const State& state, const std::string& conversation,
                                       const std::string& id) {
  std::optional<std::size_t> at;
  std::size_t i = 0;
  state.messages.for_each(conversation, [&](const Message& m) {
    if (!at && m.id == id) at = i;
    ++i;
  });
  return at;
}

// The messages from `from` up to `stop` of the chat of the live state, counted from its oldest,
// made ready for the page.
Message::List live_slice(const State& state, const std::string& conversation, std::size_t from,
                         std::size_t stop) {
  Message::List out;
  std::size_t i = 0;
  state.messages.for_each(conversation, [&](const Message& m) {
    if (i >= from && i < stop) out.push_back(for_page(state, m));
    ++i;
  });
  return out;
}

// A page of the chat as the last commit holds it, read by its index on a reader: never the lock,
// never the whole chat. Before the first save (nothing committed to read), the live state under
// the lock.
Result<Message::List> message_page(zolt_client::SharedState& shared, const std::string& conversation,
                                   const std::optional<std::string>& before, std::size_t limit) {
  if (auto read = from_committed(shared, [&](auto& reader, auto keep) {
        return zolt_client::read_message_page(reader, conversation, before, limit, keep);
      }))
    return std::move(*read);
  std::lock_guard lock(shared.lock);
  State& state = shared.state;
  zolt_client::expire_before_view(state);
  std::size_t end = state.messages.count(conversation);
  if (before) {
    const auto at = position_of(state, conversation, *before);
    if (!at) return fail(Error::not_found());
    end = *at;
  }
  return live_slice(state, conversation, end > limit ? end - limit : 0, end);
}

// The message `around` with a page on each side (up to `before`), read by their indexes on a reader
// like a page; before the first save, the live state under the lock.
Result<Message::List> message_span(zolt_client::SharedState& shared, const std::string& conversation,
                                   const std::string& around, const std::optional<std::string>& before,
                                   std::size_t limit) {
  if (auto read = from_committed(shared, [&](auto& reader, auto keep) {
        return zolt_client::read_message_span(reader, conversation, around, before, limit, keep);
      }))
    return std::move(*read);
  std::lock_guard lock(shared.lock);
  State& state = shared.state;
  zolt_client::expire_before_view(state);
  std::optional<std::size_t> at, end;
  std::size_t i = 0;
  state.messages.for_each(conversation, [&](const Message& m) {
    if (!at && m.id == around) at = i;
    if (before && !end && m.id == *before) end = i;
    ++i;
  });
  if (!at || (before && !end)) return fail(Error::not_found());
  const std::size_t older = (limit - 1) / 2;
  const std::size_t from = *at >= older ? *at - older : 0;
  const std::size_t stop = std::min(end ? *end : i, *at + (limit - older));
  if (*at >= stop) return Message::List{};
  return live_slice(state, conversation, from, stop);
}

// The newer page from the message `after`, read by their indexes on a reader like a page; before
// the first save, the live state under the lock.
Result<Message::List> message_after(zolt_client::SharedState& shared, const std::string& conversation,
                                    const std::string& after, std::size_t limit) {
  if (auto read = from_committed(shared, [&](auto& reader, auto keep) {
        return zolt_client::read_message_after(reader, conversation, after, limit, keep);
      }))
    return std::move(*read);
  std::lock_guard lock(shared.lock);
  State& state = shared.state;
  zolt_client::expire_before_view(state);
  const auto at = position_of(state, conversation, after);
  if (!at) return fail(Error::not_found());
  return live_slice(state, conversation, *at + 1, *at + 1 + limit);
}

// The system lines of the chat as the last commit holds them, the nearest `limit` before `before`
// (all without a limit), read on a reader; before the first save, the live state under the lock.
Result<Message::List> system_lines(zolt_client::SharedState& shared, const std::string& conversation,
                                   const std::optional<std::string>& before,
                                   std::optional<std::size_t> limit) {
  if (auto read = from_committed(shared, [&](auto& reader, auto keep) {
        return zolt_client::read_system_lines(reader, conversation, before, limit, keep);
      }))
    return std::move(*read);
  std::lock_guard lock(shared.lock);
  State& state = shared.state;
  zolt_client::expire_before_view(state);
  Message::List all;
  bool reached = false;  // the message `before`
  state.messages.for_each(conversation, [&](const Message& m) {
    if (before && m.id == *before) reached = true;
    if (!reached && m.system) all.push_back(for_page(state, m));
  });
  if (before && !reached) return fail(Error::not_found());
  if (limit && all.size() > *limit) all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(*limit));
  return all;
}

// The messages outside a thread whose body starts with `prefix` and the replies in their threads,
// read by their indexes on a reader; before the first save, the live state under the lock.
Result<Message::List> threads_starting(zolt_client::SharedState& shared, const std::string& conversation,
                                       const std::string& prefix) {
  if (auto read = from_committed(shared, [&](auto& reader, auto keep) {
        return zolt_client::read_threads_starting(reader, conversation, prefix, keep);
      }))
    return std::move(*read);
  std::lock_guard lock(shared.lock);
  State& state = shared.state;
  zolt_client::expire_before_view(state);
  std::set<std::string> roots;
  state.messages.for_each(conversation, [&](const Message& m) {
    if ((!m.thread || m.thread->empty()) && m.body.starts_with(prefix)) roots.insert(m.id);
  });
  Message::List out;
  state.messages.for_each(conversation, [&](const Message& m) {
    const bool root = (!m.thread || m.thread->empty()) && m.body.starts_with(prefix);
    if (root || (m.thread && roots.contains(*m.thread))) out.push_back(for_page(state, m));
  });
  return out;
}

}  // namespace

std::optional<std::string> commands::MessagesArgs::check() {
  if (limit && (*limit < 1 || *limit > kPageMax)) return std::string("limit must be from 1 to 500");
  if (ids && (before || limit)) return std::string("ids cannot be asked with before or limit");
  if (ids && around) return std::string("ids cannot be asked with around");
  if (after && (ids || before || around || (system && *system)))
    return std::string("after cannot be asked with ids, before, around or system");
  if (system && *system && (ids || around)) return std::string("system cannot be asked with ids or around");
  if (starts_with && (ids || before || after || limit || around || (system && *system)))
    return std::string("starts_with cannot be asked with anything else");
  if (starts_with && starts_with->empty()) return std::string("starts_with must not be empty");
  return std::nullopt;
}

Result<Message::List> commands::messages(const Call&, Session& session, MessagesArgs& args) {
  const std::size_t limit = args.limit ? static_cast<std::size_t>(*args.limit) : kPageDefault;
  if (args.starts_with) return threads_starting(*session.state, args.conversation, *args.starts_with);
  if (args.system && *args.system)
    return system_lines(*session.state, args.conversation, args.before,
                        args.before || args.limit ? std::optional<std::size_t>(limit) : std::nullopt);
  if (args.around) return message_span(*session.state, args.conversation, *args.around, args.before, limit);
  if (args.after) return message_after(*session.state, args.conversation, *args.after, limit);
  if (args.before || args.limit) return message_page(*session.state, args.conversation, args.before, limit);
  if (args.ids)
    if (auto db = session.state->committed.database()) {
      // The messages an event names, each by its index: never the whole chat.
      auto reader = db->reader();
      if (!reader) return fail(std::move(reader.error()));
      const std::uint64_t now = zolt_client::now_ms();
      auto named = zolt_client::read_messages_by_id(
          **reader, args.conversation, *args.ids,
          [&](const std::string&, const Message& m) { return not_expired(m, now); });
      if (!named) return fail(std::move(named.error()));
      return for_page_read(*session.state, std::move(*named));
    }
  return read_conversation(
      *session.state, args.conversation, [&](const State& state, State* live, const Message::List* saved) {
        if (live) zolt_client::expire_before_view(*live);
        auto shown = [&](const Message& m) { return live || !expired_since_saved(m); };
        Message::List out;
        if (args.ids) {
          std::set<std::string_view> seen;
          for (const std::string& id : *args.ids) {
            if (!seen.insert(id).second) continue;
            std::optional<Message> m;
            if (live) {
              m = state.messages.find(args.conversation, id);
            } else {
              auto at =
                  std::find_if(saved->begin(), saved->end(), [&](const Message& s) { return s.id == id; });
              if (at != saved->end()) m = *at;
            }
            if (m && shown(*m)) out.push_back(for_page(state, std::move(*m)));
          }
          return out;
        }
        if (live) {
          out.reserve(state.messages.count(args.conversation));
          state.messages.for_each(args.conversation,
                                  [&](const Message& m) { out.push_back(for_page(state, m)); });
          return out;
        }
        out.reserve(saved->size());
        for (const Message& m : *saved)
          if (shown(m)) out.push_back(for_page(state, m));
        return out;
      });
}

Result<std::vector<Contact>> commands::contacts(const Call&, Session& session, NoArgs&) {
  return read_state(*session.state, [](const State& state, State*) {
    std::vector<Contact> list;
    for (const auto& [account, c] : state.contacts) list.push_back(c);
    return list;
  });
}

Result<std::vector<rich::OutboxView>> commands::outbox_list(const Call&, Session& session, NoArgs&) {
  return read_state(*session.state, [](const State& state, State*) {
    std::vector<rich::OutboxView> out;
    for (const auto& item : state.rich.outbox) {
      rich::OutboxView row{item.id,
                           item.conversation,
                           item.created,
                           item.tries,
                           item.error,
                           item.text,
                           {},
                           {},
                           {},
                           item.code,
                           item.next_try == zolt_client::kOutboxNever,
                           zolt_client::OutboxClaim::claimed(state.device_id, item.id)};
      if (item.upload) {
        row.name = item.upload->name;
        row.mime = item.upload->mime;
        row.size = item.upload->size;
      }
      out.push_back(std::move(row));
    }
    return out;
  });
}

namespace {

// Both sides of a comparison with `account`: this device's key, and the contact's pinned keys.
// The sides view `my_id` and the stored contact, so they live only while the lock is held.
struct Sides {
  zolt_proto::SafetySide mine, theirs;
};

std::expected<Sides, Error> safety_sides(Session& session, std::string_view my_id,
                                         const std::string& account) {
  const State& state = session.state->state;
  auto it = state.contacts.find(account);
  if (it == state.contacts.end()) return std::unexpected(Error::not_found());
  Sides s;
  s.mine.user_id = my_id;
  s.theirs.user_id = it->first;
  for (const auto& [device, pinned] : it->second.devices)
    if (auto key = zolt_proto::b64_decode(pinned.mls_key)) s.theirs.keys.push_back(std::move(*key));
  s.mine.keys.push_back(state.mls->signature_public_key());
  return s;
}

}  // namespace

Result<Null> commands::set_verified(const Call&, Locked& locked, SetVerifiedArgs& args) {
  if (auto set = zolt_client::set_verified(locked.state, args.account, args.verified); !set)
    return fail(std::move(set.error()));
  return Null{};
}

// The new keys adopted, and what the contact sent meanwhile applied at last: stored, and shown to
// the page as if it had just arrived (once the lock is released).
Result<Null> commands::accept_key_change(const Call& call, Session& session, AccountArgs& args) {
  auto released = [&] {
    std::lock_guard lock(session.state->lock);
    return zolt_client::accept_key_change(session.state->state, *session.client, args.account);
  }();
  if (!released) return fail(std::move(released.error()));
  if (!released->empty()) call.app.emit(kEventsEvent, zolt_client::events_json(*released));
  return Null{};
}

Result<Null> commands::refuse_key_change(const Call&, Locked& locked, AccountArgs& args) {
  if (auto refused = zolt_client::refuse_key_change(locked.state, args.account); !refused)
    return fail(std::move(refused.error()));
  return Null{};
}

Result<std::string> commands::safety_number(const Call&, Locked& locked, AccountArgs& args) {
  const std::string my_id = zolt_client::user_id_or_empty(locked.session.device_id);
  auto sides = safety_sides(locked.session, my_id, args.account);
  if (!sides) return fail(std::move(sides.error()));
  return zolt_proto::safety_number(sides->mine, sides->theirs);
}

Result<SafetyCode> commands::safety_code(const Call&, Locked& locked, AccountArgs& args) {
  const std::string my_id = zolt_client::user_id_or_empty(locked.session.device_id);
  auto sides = safety_sides(locked.session, my_id, args.account);
  if (!sides) return fail(std::move(sides.error()));
  SafetyCode code;
  code.digits = zolt_proto::safety_number(sides->mine, sides->theirs);
  const auto& words = bip39::english_words();
  for (std::uint16_t index : zolt_proto::safety_words(sides->mine, sides->theirs))
    code.words.emplace_back(words[index]);
  return code;
}

Result<std::vector<ActivityItem>> commands::activity(const Call&, Session& session, NoArgs&) {
  // A read of the last commit by its index on a reader: never the lock, never every message.
  zolt_client::SharedState& shared = *session.state;
  if (auto db = shared.committed.database())
    if (auto saved = shared.committed.read()) {
      auto reader = db->reader();
      if (!reader) return fail(std::move(reader.error()));
      auto items = activity_read(saved->state, **reader, kActivityLimit);
      if (!items) return fail(std::move(items.error()));
      return std::move(*items);
    }
  std::lock_guard lock(shared.lock);
  return activity_feed(shared.state, kActivityLimit);
}

Result<SearchAnswer> commands::search_messages(const Call& call, SearchArgs& args) {
  if (zolt_client::text::scalar_count(zolt_client::text::trim(args.query)) < 2) return SearchAnswer();
  auto session = call.app.state().current_session();
  if (!session) return fail(std::move(session.error()));
  const std::vector<std::string> terms = search_terms(args.query);
  std::optional<std::string_view> only;
  if (args.conversation) only = *args.conversation;
  // On the full-text index of the last commit, on a reader: never the lock, never the whole
  // history. Before the first save (nothing committed to search), the live state under the lock.
  zolt_client::SharedState& shared = *session->state;
  if (auto db = shared.committed.database())
    if (auto saved = shared.committed.read()) {
      auto reader = db->reader();
      if (!reader) return fail(std::move(reader.error()));
      const std::uint64_t now = zolt_client::now_ms();
      const State& as_saved = saved->state;
      zolt_client::SearchWay way;
      auto found = zolt_client::find_messages(
          **reader, terms, only, std::min(kSearchLimit, kMaxListed),
          [&](const std::string& conversation, const Message& m) {
            return as_saved.conversations.contains(conversation) && not_expired(m, now);
          },
          &way);
      if (!found) return fail(std::move(found.error()));
      SearchAnswer answer;
      answer.hits.reserve(found->size());
      for (auto& f : *found)
        answer.hits.push_back({std::move(f.conversation), for_page(as_saved, std::move(f.message))});
      // The index of an upgraded database is still being filled: the person is told that older
      // messages may be missing.
      if (way.filling) answer.preparing = std::string(kSearchPreparing);
      return answer;
    }
  std::lock_guard lock(shared.lock);
  return SearchAnswer{search(shared.state, terms, only, kSearchLimit), std::nullopt};
}

}  // namespace app
