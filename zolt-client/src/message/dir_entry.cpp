/*
 * Checks directory entries from JSON and yields none for an entry that breaks a rule.
 */
#include "zolt_client/message/dir_entry.hpp"

#include "zolt_client/message/text.hpp"

namespace zolt_client {

bool is_hex_id(std::string_view s) {
    // Exactly 32 lowercase hex digits; uppercase is refused, so an id has one spelling.
    if (s.size() != 32) return false;
    for (const char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::optional<DirEntry> DirEntry::parse_checked(const nlohmann::json& v, std::uint64_t now_ms) {
    auto e = from_value(v);
    if (!e || !is_hex_id(e->id) || !e->public_) return std::nullopt;
    if (text::is_blank(e->name) || text::scalar_count(e->name) > max_name_chars) return std::nullopt;
    if (text::scalar_count(e->topic) > max_topic_chars) return std::nullopt;
    if (text::has_control(e->name) || text::has_control(e->topic)) return std::nullopt;
    // A time in the future is lowered, not refused: 5000 at a clock of 4000 becomes 4000.
    if (e->ts > now_ms) e->ts = now_ms;
    return std::move(*e);
}

}  // namespace zolt_client
