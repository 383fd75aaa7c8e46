// Who may do what in a workspace, and how each log operation changes its state. Everything here
// is pure: the same records give the same answers on every device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zolt_client/base/error.hpp"
#include "zolt_client/records/team/log_store.hpp"
#include "zolt_client/records/team/op.hpp"

namespace zolt_client::team_log {

inline constexpr std::size_t max_name_chars = 80;
inline constexpr std::size_t max_topic_chars = 250;
inline constexpr std::size_t max_default_channels = 20;
inline constexpr std::size_t min_icon_bytes = 3;
inline constexpr std::size_t max_icon_bytes = 49152;
inline constexpr std::uint64_t max_default_ttl = 31536000;  // one year, seconds
inline constexpr std::size_t max_handle_chars = 32;
inline constexpr std::size_t max_group_members = 2000;
inline constexpr std::size_t max_groups = 200;

// Owner 3, admin 2, member 1, guest 0.
int rank(TeamRole role);

// State queries. An account absent from `roles` is a member.
TeamRole role_of(const LogState& st, const std::string& account);
bool is_admin(const LogState& st, const std::string& account);
std::size_t owner_count(const LogState& st);
bool outranks(const LogState& st, const std::string& actor, const std::string& target);
bool may_invite(const LogState& st, const std::string& account);
bool may_create_channel(const LogState& st, const std::string& account, bool public_);
bool is_channel_admin(const LogState& st, const std::string& channel, const std::string& account);
bool may_post(const LogState& st, const std::string& channel, const std::string& account);

// Input checks shared by the rules and the workspace commands.
// At most `n` characters and no control character.
bool fits_one_line(std::string_view text, std::size_t n);
// Trimmed, ASCII capitals lowered, and parsing as "user@home"; none otherwise.
std::optional<std::string> normalize_account(std::string_view account);
// Normal forms, sorted, without repeats; "{} is not user@home" names the first bad entry.
[[nodiscard]] std::expected<std::vector<std::string>, Error> normalize_accounts(
    const std::vector<std::string>& accounts);
// Trimmed, leading "#" dropped, 1..80 characters without controls; else "names are 1..80 characters".
[[nodiscard]] std::expected<std::string, Error> normalize_name(std::string_view name);
// Trimmed, at most 250 characters without controls; else "topics are at most 250 characters".
[[nodiscard]] std::expected<std::string, Error> check_topic(std::string_view topic);
// Standard base64 of a JPEG, PNG or WebP picture of 3..49152 bytes.
bool icon_ok(std::string_view icon);

// Nothing when `author` may make `op` on `st`, else the refusal text. A genesis is always refused:
// it only ever takes effect as the root of a chain. Beyond the rules of each operation, a change
// by an account the log has banned, or by an author whose identity names no account, is refused,
// so a banned member's records stop taking effect from the ban on.
std::optional<std::string> validate(const LogState& st, const std::string& author, const Op& op);
// Applies `op` (which passed `validate` on `st`, the genesis excepted).
void apply(LogState& st, const std::string& author, const Op& op);

}  // namespace zolt_client::team_log
