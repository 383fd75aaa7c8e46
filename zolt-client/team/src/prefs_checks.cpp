/*
 * Holds workspace and conversation preferences to their limits in two manners: a strict check that
 * answers with an error for keywords, sections or times out of bounds, and a lenient cleaning that
 * drops them and carries on. The lenient path for workspace prefs ends in the strict one, so both
 * give the same normal form. An import cleans the incoming prefs first, then lets the update
 * stamps decide whether they replace the stored ones.
 */
#include "zolt_client/team/prefs_checks.hpp"

#include <algorithm>
#include <set>

#include "zolt_client/base/stamps.hpp"
#include "zolt_client/base/text.hpp"
#include "zolt_client/base/unicode.hpp"
#include "zolt_client/team_log/rules.hpp"

namespace zolt_client::team::workspace_mode {

namespace {

// Length is counted in Unicode scalar values, not bytes, and the caller must trim first, or outer
// spaces would count.
bool fits(std::string_view trimmed, std::size_t max_chars) {
  const std::size_t n = text::scalar_count(trimmed);
  return n >= 1 && n <= max_chars && !text::has_control(trimmed);
}

void keep_fitting(std::vector<std::string>& items, std::size_t max_chars) {
  // Only the test sees the trimmed text: an item that passes keeps its outer spaces until
  // `validate_prefs` strips them.
  std::erase_if(items, [&](const std::string& s) { return !fits(text::trim(s), max_chars); });
}

// Keys normalised as accounts (others dropped), walking in key order: the first `limit`
// accounts kept, a later key naming the same account replacing the earlier value.
template <class V, class Keep>
std::map<std::string, V> by_account(const std::map<std::string, V>& in, std::size_t limit, Keep keep) {
  std::map<std::string, V> out;
  for (const auto& [key, value] : in) {
    // Tested before the limit, so a value that is not kept takes no place and replaces nothing.
    if (!keep(value)) continue;
    auto account = team_log::normalize_account(key);
    if (!account) continue;
    // A full map still accepts an account it already holds: with a limit of 2 and accounts a and b
    // in, a second key for b replaces its value, while c is passed over.
    if (!out.contains(*account) && out.size() >= limit) continue;
    out.insert_or_assign(std::move(*account), value);
  }
  return out;
}

std::map<std::string, PersonNotify> person_rules(const std::map<std::string, PersonNotify>& people) {
  return by_account(people, max_person_rules, [](PersonNotify r) { return r != PersonNotify::default_; });
}

std::string limit_text(std::string_view pattern, std::size_t n) {
  const std::size_t at = pattern.find("{}");
  if (at == std::string_view::npos) return std::string(pattern);
  std::string out(pattern.substr(0, at));
  out += std::to_string(n);
  out += pattern.substr(at + 2);
  return out;
}

}  // namespace

std::expected<WorkspacePrefs, Error> validate_prefs(WorkspacePrefs prefs) {
  std::vector<std::string> keywords;
  for (const auto& k : prefs.keywords) {
    const std::string lowered = text::to_lower_full(text::trim(k));
    if (lowered.empty()) continue;
    if (text::scalar_count(lowered) > max_keyword_chars || text::has_control(lowered))
      return std::unexpected(Error::invalid(limit_text("keywords are 1..{} characters", max_keyword_chars)));
    if (std::find(keywords.begin(), keywords.end(), lowered) == keywords.end()) keywords.push_back(lowered);
  }
  if (keywords.size() > max_keywords)
    return std::unexpected(Error::invalid(limit_text("at most {} keywords", max_keywords)));
  prefs.keywords = std::move(keywords);

  std::vector<std::string> sections;
  for (const auto& s : prefs.sections) {
    const std::string_view trimmed = text::trim(s);
    // Unlike a blank keyword, a blank section name is an error; case is kept, so "Ops" and "ops"
    // are two sections.
    if (!fits(trimmed, max_section_chars))
      return std::unexpected(
          Error::invalid(limit_text("section names are 1..{} characters", max_section_chars)));
    if (std::find(sections.begin(), sections.end(), trimmed) == sections.end())
      sections.emplace_back(trimmed);
  }
  if (sections.size() > max_sections)
    return std::unexpected(Error::invalid(limit_text("at most {} sections", max_sections)));
  prefs.sections = std::move(sections);

  if (prefs.dnd) {
    // Each time is checked alone, so a start later than the end, such as 1320 to 420, passes.
    if (prefs.dnd->start_min > max_minute || prefs.dnd->end_min > max_minute)
      return std::unexpected(Error::invalid("do-not-disturb times are minutes 0..1439"));
    std::set<std::string> except;
    for (const auto& a : prefs.dnd->except)
      if (auto n = team_log::normalize_account(a)) except.insert(std::move(*n));
    prefs.dnd->except.assign(except.begin(), except.end());
    // The set left the accounts sorted and unique, so the cut keeps the first in that order;
    // without the size test, resize would pad a short list with empty names.
    if (prefs.dnd->except.size() > max_dnd_except) prefs.dnd->except.resize(max_dnd_except);
  }

  prefs.people = person_rules(prefs.people);
  auto systems = by_account(prefs.systems, max_systems, [](const SystemGrant&) { return true; });
  for (auto& [_, grant] : systems)
    grant.label = text::strip_control_chars(grant.label, max_system_label_chars);
  prefs.systems = std::move(systems);
  return prefs;
}

void sanitize_keywords(std::vector<std::string>& keywords) {
  keep_fitting(keywords, max_keyword_chars);
}

void sanitize_sections(std::vector<std::string>& sections) {
  keep_fitting(sections, max_section_chars);
}

WorkspacePrefs sanitize_prefs(WorkspacePrefs prefs) {
  sanitize_keywords(prefs.keywords);
  if (prefs.keywords.size() > max_keywords) prefs.keywords.resize(max_keywords);
  sanitize_sections(prefs.sections);
  if (prefs.sections.size() > max_sections) prefs.sections.resize(max_sections);
  // Dropped here because `validate_prefs` would refuse the prefs as a whole for it, and the
  // keywords and sections would be lost too.
  if (prefs.dnd && (prefs.dnd->start_min > max_minute || prefs.dnd->end_min > max_minute)) prefs.dnd.reset();
  auto valid = validate_prefs(std::move(prefs));
  return valid ? std::move(*valid) : WorkspacePrefs{};
}

ConvPrefs sanitize_conv_prefs(ConvPrefs prefs) {
  if (prefs.section) {
    const std::string_view trimmed = text::trim(*prefs.section);
    if (fits(trimmed, max_section_chars))
      prefs.section = std::string(trimmed);
    else
      prefs.section.reset();
  }
  prefs.people = person_rules(prefs.people);
  if (prefs.mute_until && prefs.mute_until->value == 0) prefs.mute_until.reset();
  return prefs;
}

std::uint64_t next_updated(std::uint64_t stored, std::uint64_t now_ms) {
  return local_stamp(stored, now_ms);
}

bool import_prefs(WorkspacePrefs& stored, WorkspacePrefs incoming) {
  WorkspacePrefs clean = sanitize_prefs(std::move(incoming));
  // An equal stamp loses too: stored 200 against incoming 200 returns false, so the same prefs
  // arriving twice change nothing.
  if (stored.updated >= clean.updated) return false;
  stored = std::move(clean);
  return true;
}

}  // namespace zolt_client::team::workspace_mode
