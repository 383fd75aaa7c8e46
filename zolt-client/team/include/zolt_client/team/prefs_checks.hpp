#pragma once
// The checks workspace-mode preferences pass before they are stored: strict for what the page
// sends (the first broken limit refuses with its message), silent for what another device or a
// bundle brings (what does not fit is dropped; a record that still breaks a limit becomes the
// default). Newer copies win by `updated`.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "zolt_client/base/error.hpp"
#include "zolt_client/records/message/conv_prefs.hpp"
#include "zolt_client/records/workspace/prefs.hpp"

namespace zolt_client::team::workspace_mode {

inline constexpr std::size_t max_keyword_chars = 64;
inline constexpr std::size_t max_keywords = 50;
inline constexpr std::size_t max_section_chars = 40;
inline constexpr std::size_t max_sections = 50;
inline constexpr std::uint16_t max_minute = 1439;
inline constexpr std::size_t max_dnd_except = 2000;
inline constexpr std::size_t max_person_rules = 2000;
inline constexpr std::size_t max_systems = 200;
inline constexpr std::size_t max_system_label_chars = 40;

// Preferences from the page, cleaned (keywords trimmed and lower-cased, repeats dropped,
// accounts normalised), or Invalid with the first broken limit's message.
[[nodiscard]] std::expected<WorkspacePrefs, Error> validate_prefs(WorkspacePrefs prefs);

// Keep, untrimmed and in order, the entries whose trimmed text is 1..64 (1..40) characters
// without a control character.
void sanitize_keywords(std::vector<std::string>& keywords);
void sanitize_sections(std::vector<std::string>& sections);

// Preferences from another device or a bundle: never refused.
WorkspacePrefs sanitize_prefs(WorkspacePrefs prefs);
// A conversation's preferences from any source: the section trimmed or dropped, the person
// rules normalised, a mute time of 0 no mute.
ConvPrefs sanitize_conv_prefs(ConvPrefs prefs);

// The `updated` of a local change: later than the stored one even when the clock is behind it,
// stopping at the largest stamp.
std::uint64_t next_updated(std::uint64_t stored, std::uint64_t now_ms);

// Takes preferences another device or a bundle brings, sanitised, when their `updated` is larger
// than the stored one; the incoming stamp is kept as it is. Whether they were taken.
bool import_prefs(WorkspacePrefs& stored, WorkspacePrefs incoming);

}  // namespace zolt_client::team::workspace_mode
