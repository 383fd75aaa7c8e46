#include "app/lib/conversations.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

#include "app/lib/app.hpp"
#include "app/lib/views.hpp"
#include "bip39/mnemonic.hpp"
#include "zolt_client/base/text.hpp"
#include "zolt_client/ops/keeping.hpp"
#include "zolt_client/ops/unicode.hpp"
#include "zolt_client/receive/dispatch.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_proto/encoding.hpp"
#include "zolt_proto/identity.hpp"
#include "zolt_proto/safety.hpp"

namespace app {

using zolt_client::Contact;
using zolt_client::Error;
using zolt_client::Message;
using zolt_client::State;

std::vector<ActivityItem> activity_feed(const State& state, std::size_t limit) {
  const std::string me = state.my_user_id();
  std::vector<ActivityItem> out;
  for (const auto& [conversation, list] : state.messages) {
    if (!state.conversations.contains(conversation)) continue;
    std::uint64_t watermark = 0;
    for (const Message& m : list)
      if (m.read) watermark = std::max(watermark, m.ts);
    for (const Message& m : list) {
      if (m.mentions_me && !m.mine) {
        auto by = zolt_proto::user_id_of(m.from);
        out.push_back({conversation, m.id, ActivityKind::mention, by ? std::move(*by) : std::string(), "",
                       m.ts, !m.read});
      } else if (m.mine) {
        for (const auto& [account, reaction] : m.reactions)
          if (account != me)
            out.push_back({conversation, m.id, ActivityKind::reaction, account, reaction.emoji, reaction.ts,
                           reaction.ts > watermark});
      }
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.ts > b.ts; });
  if (out.size() > std::min(limit, kMaxListed)) out.resize(std::min(limit, kMaxListed));
  return out;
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

std::vector<SearchHit> search(State& state, const std::vector<std::string>& terms,
                              std::optional<std::string_view> conversation, std::size_t limit) {
  zolt_client::expire_before_view(state);
  std::vector<SearchHit> hits;
  for (const auto& [id, list] : state.messages) {
    if (conversation && id != *conversation) continue;
    if (!state.conversations.contains(id)) continue;
    for (const Message& m : list) {
      if (m.system || m.deleted) continue;
      const std::string text =
          zolt_client::text::to_lower_full(m.body + " " + (m.att ? m.att->name : std::string()));
      const bool hit = std::all_of(terms.begin(), terms.end(),
                                   [&](const std::string& t) { return text.find(t) != std::string::npos; });
      if (hit) hits.push_back({id, m});
    }
  }
  std::stable_sort(hits.begin(), hits.end(),
                   [](const auto& a, const auto& b) { return a.message.ts > b.message.ts; });
  if (hits.size() > std::min(limit, kMaxListed)) hits.resize(std::min(limit, kMaxListed));
  for (SearchHit& h : hits) h.message = for_page(state, std::move(h.message));
  return hits;
}

namespace {

Answer conversations(const Call& call) {
  auto session = call.app.state().current_session();
  if (!session) return fail(std::move(session.error()));
  std::vector<zolt_client::ConversationInfo> list;
  {
    std::lock_guard lock(session->state->lock);
    list = conversation_list(session->state->state);
  }
  return zolt_client::conversation_list_json(list);
}

Answer messages(const Call& call) {
  auto conversation = call.args.get<std::string>("conversation");
  if (!conversation) return fail(std::move(conversation.error()));
  auto session = call.app.state().current_session();
  if (!session) return fail(std::move(session.error()));
  Message::List out;
  {
    std::lock_guard lock(session->state->lock);
    State& state = session->state->state;
    zolt_client::expire_before_view(state);
    if (auto it = state.messages.find(*conversation); it != state.messages.end()) {
      out.reserve(it->second.size());
      for (const Message& m : it->second) out.push_back(for_page(state, m));
    }
  }
  std::string json;
  Message::serialize_list(out, json);
  return json;
}

Answer contacts(const Call& call) {
  auto session = call.app.state().current_session();
  if (!session) return fail(std::move(session.error()));
  std::vector<Contact> list;
  {
    std::lock_guard lock(session->state->lock);
    for (const auto& [account, c] : session->state->state.contacts) list.push_back(c);
  }
  return jsonrec::to_string(list);
}

// Runs `change` on the stored contact of `account` and saves; "not found" for an unknown account.
template <class F>
Answer change_contact(Session& session, const std::string& account, F change) {
  std::lock_guard lock(session.state->lock);
  State& state = session.state->state;
  auto it = state.contacts.find(account);
  if (it == state.contacts.end()) return fail(Error::not_found());
  change(it->second);
  if (auto saved = state.save(); !saved) return fail(std::move(saved.error()));
  return null_answer();
}

Answer set_verified(const Call& call) {
  auto account = call.args.get<std::string>("account");
  if (!account) return fail(std::move(account.error()));
  auto verified = call.args.get<bool>("verified");
  if (!verified) return fail(std::move(verified.error()));
  auto session = call.app.state().current_session();
  if (!session) return fail(std::move(session.error()));
  return change_contact(*session, *account, [&](Contact& c) { c.verified = *verified; });
}

// The new keys adopted, and what the contact sent meanwhile applied at last: stored, and shown to
// the page as if it had just arrived.
Answer accept_key_change(const Call& call) {
  auto account = call.args.get<std::string>("account");
  if (!account) return fail(std::move(account.error()));
  auto session = call.app.state().current_session();
  if (!session) return fail(std::move(session.error()));
  std::vector<zolt_client::ClientEvent> released;
  Answer answer = change_contact(*session, *account, [&](Contact& c) {
    for (auto& [device, pinned] : c.devices)
      if (pinned.changed_to) {
        pinned.mls_key = std::move(*pinned.changed_to);
        pinned.changed_to.reset();
      }
    c.verified = false;
    released = zolt_client::release_held(session->state->state, *session->client, *account);
  });
  if (!released.empty()) call.app.emit(kEventsEvent, zolt_client::events_json(released));
  return answer;
}

// The change is refused: what the contact sent under the changed keys is dropped unread. The
// pins stay as they are, so the change is still pending and nothing more from those keys counts.
Answer refuse_key_change(const Call& call) {
  auto account = call.args.get<std::string>("account");
  if (!account) return fail(std::move(account.error()));
  auto session = call.app.state().current_session();
  if (!session) return fail(std::move(session.error()));
  return change_contact(*session, *account,
                        [&](Contact&) { zolt_client::drop_held(session->state->state, *account); });
}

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

Answer safety_number(const Call& call) {
  auto account = call.args.get<std::string>("account");
  if (!account) return fail(std::move(account.error()));
  auto session = call.app.state().current_session();
  if (!session) return fail(std::move(session.error()));
  const std::string my_id = zolt_client::user_id_or_empty(session->device_id);
  std::lock_guard lock(session->state->lock);
  auto sides = safety_sides(*session, my_id, *account);
  if (!sides) return fail(std::move(sides.error()));
  return jsonrec::to_string(zolt_proto::safety_number(sides->mine, sides->theirs));
}

Answer safety_code(const Call& call) {
  auto account = call.args.get<std::string>("account");
  if (!account) return fail(std::move(account.error()));
  auto session = call.app.state().current_session();
  if (!session) return fail(std::move(session.error()));
  const std::string my_id = zolt_client::user_id_or_empty(session->device_id);
  std::lock_guard lock(session->state->lock);
  auto sides = safety_sides(*session, my_id, *account);
  if (!sides) return fail(std::move(sides.error()));
  SafetyCode code;
  code.digits = zolt_proto::safety_number(sides->mine, sides->theirs);
  const auto& words = bip39::english_words();
  for (std::uint16_t index : zolt_proto::safety_words(sides->mine, sides->theirs))
    code.words.emplace_back(words[index]);
  std::string out;
  code.serialize(out);
  return out;
}

Answer activity(const Call& call) {
  auto session = call.app.state().current_session();
  if (!session) return fail(std::move(session.error()));
  std::vector<ActivityItem> feed;
  {
    std::lock_guard lock(session->state->lock);
    feed = activity_feed(session->state->state, kActivityLimit);
  }
  return jsonrec::to_string(feed);
}

Answer search_messages(const Call& call) {
  auto query = call.args.get<std::string>("query");
  if (!query) return fail(std::move(query.error()));
  auto conversation = call.args.get_optional<std::string>("conversation");
  if (!conversation) return fail(std::move(conversation.error()));
  // A short query is answered before any session is asked for.
  if (zolt_client::text::scalar_count(zolt_client::text::trim(*query)) < 2) return std::string("[]");
  auto session = call.app.state().current_session();
  if (!session) return fail(std::move(session.error()));
  const std::vector<std::string> terms = search_terms(*query);
  std::vector<SearchHit> hits;
  {
    std::lock_guard lock(session->state->lock);
    std::optional<std::string_view> only;
    if (*conversation) only = **conversation;
    hits = search(session->state->state, terms, only, kSearchLimit);
  }
  return jsonrec::to_string(hits);
}

const Command kConversationCommands[] = {
    {"conversations", Mode::task, conversations},
    {"messages", Mode::task, messages},
    {"contacts", Mode::task, contacts},
    {"set_verified", Mode::task, set_verified},
    {"accept_key_change", Mode::task, accept_key_change},
    {"refuse_key_change", Mode::task, refuse_key_change},
    {"safety_number", Mode::task, safety_number},
    {"safety_code", Mode::task, safety_code},
    {"activity", Mode::task, activity},
    {"search_messages", Mode::task, search_messages},
};

}  // namespace

std::span<const Command> conversation_commands() {
  return kConversationCommands;
}

}  // namespace app
