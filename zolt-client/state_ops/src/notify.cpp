/*
 * Decides whether an incoming message raises a notification and for what reason, using only the
 * preferences, conversation and message passed in. The decision is a ladder where the first rule
 * that answers ends it: own and system messages, requests, the choice made for the person, quiet
 * hours, the conversation's mute, then the notification level with mentions and keywords.
 * Reordering the rungs changes what gets through. The caller supplies the time, including the
 * minute of the day that local_minute can work out.
 */
#include "zolt_client/state_ops/notify.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <ctime>

#include "zolt_client/base/text.hpp"
#include "zolt_client/base/unicode.hpp"
#include "zolt_client/net/request.hpp"
#include "zolt_client/state/helpers.hpp"

namespace zolt_client::inline state_ops::notify {

namespace {

template <class Map>
PersonNotify person_in(const Map& people, const std::string& account, bool& present) {
  auto it = people.find(account);
  present = it != people.end();
  return present ? it->second : PersonNotify::default_;
}

bool word_before(std::string_view s, std::size_t at) {
  if (at == 0) return false;
  auto i = static_cast<int32_t>(at);
  UChar32 c;
  U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), 0, i, c);
  // Ill-formed UTF-8 decodes to a negative value and so counts as a word boundary.
  return c >= 0 && text::is_word_char(static_cast<char32_t>(c));
}

bool word_after(std::string_view s, std::size_t at) {
  if (at >= s.size()) return false;
  std::size_t i = at;
  return text::is_word_char(text::next_scalar(s, i));
}

}  // namespace

bool keyword_match(const std::vector<std::string>& keywords, std::string_view body) {
  if (keywords.empty()) return false;
  const std::string lowered = text::to_lower_full(body);
  const std::string_view hay(lowered);
  for (const auto& raw : keywords) {
    const std::string key = text::to_lower_full(text::trim(raw));
    if (key.empty()) continue;
    std::size_t from = 0;
    while (from <= hay.size()) {
      auto at = hay.find(key, from);
      if (at == std::string_view::npos) break;
      if (!word_before(hay, at) && !word_after(hay, at + key.size())) return true;
      // Steps one character rather than the whole key, so overlapping hits are tried too. For
      // "cat" in "concat cat" the hit at 3 fails on the n before it, the search resumes at 4, and
      // the hit at 7 matches.
      std::size_t next = at;
      text::next_scalar(hay, next);
      from = next;
    }
  }
  return false;
}

std::optional<Decision> decide(const WorkspacePrefs& prefs, const ConversationInfo& conv, const Message& m,
                               std::string_view own, std::uint64_t now, std::uint16_t minute) {
  if (m.mine || m.system) return std::nullopt;
  const std::string sender = user_id_or_empty(m.from);
  if (sender == own) return std::nullopt;

  // Answered before quiet hours and mute, so neither holds back a request whose sender has a
  // notifying entry. Without one, the ordinary rules below apply.
  if (m.request && !m.request_blocked) {
    auto g = prefs.systems.find(sender);
    if (g != prefs.systems.end() && g->second.notify) return Decision{"request", true};
  }

  bool present = false;
  PersonNotify person = person_in(conv.prefs.people, sender, present);
  // A choice of default_ in the conversation defers to the general list, just as a missing one
  // does.
  if (!present || person == PersonNotify::default_) {
    person = person_in(prefs.people, sender, present);
    if (!present) person = PersonNotify::default_;
  }
  if (person == PersonNotify::never) return std::nullopt;

  if (prefs.dnd && prefs.dnd->quiet_at(minute) &&
      std::ranges::find(prefs.dnd->except, sender) == prefs.dnd->except.end())
    return std::nullopt;

  // Sits after quiet hours but before mute: such a person gets through a muted conversation, but
  // through quiet hours only when listed in except.
  if (person == PersonNotify::always) return Decision{"person", true};

  if (conv.prefs.mute_until && conv.prefs.mute_until->value > now) return std::nullopt;

  const bool mention =
      std::ranges::any_of(m.mentions, [&](const std::string& e) { return e == "*" || e == own; });
  const bool keyword = keyword_match(prefs.keywords, m.body);

  const std::size_t members = conv.members.size();
  // A direct conversation with three members, or a channel with eight, falls through to
  // default_group.
  const bool small_direct = conv.kind == ConvKind::direct && members < 3;
  NotifyLevel level;
  if (conv.prefs.notify) {
    level = *conv.prefs.notify;
  } else if (small_direct) {
    level = prefs.default_direct;
  } else if (conv.kind == ConvKind::channel && members > 8) {
    level = prefs.default_channel;
  } else {
    level = prefs.default_group;
  }

  if (level == NotifyLevel::all && conv.prefs.hidden) {
    if (mention) return Decision{"mention", true};
    if (keyword) return Decision{"keyword", true};
    return std::nullopt;
  }
  // This level silences mentions and keywords as well.
  if (level == NotifyLevel::none) return std::nullopt;
  if (mention) return Decision{"mention", true};
  if (keyword) return Decision{"keyword", true};
  if (level == NotifyLevel::mentions) return std::nullopt;
  return Decision{"message", small_direct};
}

std::uint16_t local_minute(std::uint64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return 0;
  return static_cast<std::uint16_t>(tm.tm_hour * 60 + tm.tm_min);
}

std::string percent_encode_mailto(std::string_view text) {
  // The path encoder keeps the same characters and "@"; only its guard for lone dots differs.
  if (text == "." || text == "..") return std::string(text);
  return net::path_segment(text);
}

}  // namespace zolt_client::inline state_ops::notify
