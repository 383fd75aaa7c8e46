/*
 * Holds the rules for what each op may do to a team's LogState, and the changes themselves.
 * validate reads the state just before an op and returns nothing if it is allowed, or else a
 * phrase naming what was refused. apply then changes the state without asking again, so an op
 * other than a genesis must pass validate first, on that same state. Both depend only on their
 * arguments, so replaying the same chain gives the same state. The normalizing functions prepare
 * typed input, while the checks on ops refuse an account in any other form instead of repairing
 * it.
 */
#include "zolt_client/team_log/rules.hpp"

#include <algorithm>
#include <set>
#include <zolt_proto/encoding.hpp>
#include <zolt_proto/identity.hpp>

#include "zolt_client/base/text.hpp"
#include "zolt_client/records/team/dir_entry.hpp"
#include "zolt_client/state/governance.hpp"

namespace zolt_client::team_log {

namespace {

// Even "everyone" leaves guests out; any other value asks for an admin role.
bool allowed_for(const LogState& st, Allowed who, const std::string& account) {
  const TeamRole r = role_of(st, account);
  return who == Allowed::everyone ? r != TeamRole::guest : is_admin_role(r);
}

bool valid_handle(const std::string& h) {
  if (h.empty() || h.size() > max_handle_chars) return false;
  return std::all_of(h.begin(), h.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
  });
}

// Accounts are keys in roles and bans, so a differently cased spelling would count as someone
// else. An op must therefore carry exactly what normalize_account returns.
bool in_normal_form(const std::string& account) {
  auto n = normalize_account(account);
  return n && *n == account;
}

bool valid_log_name(const std::string& name) {
  return !text::is_blank(name) && fits_one_line(name, max_name_chars);
}

// The order matters: later tests rely on the earlier ones. An owner cannot touch their own role at
// all, an admin may only lower theirs, and for others both the present role and the new one are
// limited. For example, an admin (rank 2) may make a member (1) a guest (0), but not another
// admin, since 2 >= 2.
std::optional<std::string> check_role(const LogState& st, const std::string& author, const Op::Role& op) {
  const TeamRole mine = role_of(st, author);
  const bool self = op.account == author;
  if (!in_normal_form(op.account)) return "an invalid account";
  if (!is_admin_role(mine)) return "a role change (admins only)";
  if (self && mine == TeamRole::owner) return "an owner dropping their own role (transfer ownership instead)";
  if (op.role == TeamRole::owner && mine != TeamRole::owner) return "making an owner (owners only)";
  if (!self && !outranks(st, author, op.account)) return "changing the role of someone at or above their own";
  // Owners are exempt, so they can appoint further owners. Changes to oneself skip this and meet
  // the next test, which lets an admin keep or lower their rank.
  if (mine != TeamRole::owner && !self && rank(op.role) >= rank(mine))
    return "granting a role at or above their own";
  if (self && rank(op.role) > rank(mine)) return "raising their own role";
  // The count is taken before the change, so fewer than 2 means the target is the only owner left.
  if (role_of(st, op.account) == TeamRole::owner && op.role != TeamRole::owner && owner_count(st) < 2)
    return "removing the last owner";
  return std::nullopt;
}

// Each field is optional and checked only when present. Settings are judged as a whole because
// apply replaces them as a whole.
std::optional<std::string> check_set(const LogState& st, const std::string& author, const Op::Set& op) {
  if (!is_admin(st, author)) return "a workspace settings change (admins only)";
  if (op.name && !valid_log_name(*op.name)) return "an invalid name";
  if (op.topic && !fits_one_line(*op.topic, max_topic_chars)) return "an invalid description";
  if (!op.settings) return std::nullopt;
  const auto& s = *op.settings;
  // Default channels must already be registered at this point in the chain, so the op that creates
  // a channel has to come earlier.
  if (s.default_channels.size() > max_default_channels ||
      std::any_of(s.default_channels.begin(), s.default_channels.end(),
                  [&](const std::string& c) { return !st.channels.contains(c); }))
    return "invalid default channels";
  if (s.icon && !icon_ok(*s.icon)) return "an invalid icon";
  if (s.default_ttl && (*s.default_ttl == 0 || *s.default_ttl > max_default_ttl)) return "an invalid timer";
  return std::nullopt;
}

std::optional<std::string> check_channel(const LogState& st, const std::string& author,
                                         const Op::Channel& op) {
  if (!records::is_hex_id(op.id)) return "an invalid channel";
  // A known id takes only changes and an unknown id only a creation, so a second creation cannot
  // reset a channel's rules or admins.
  if (st.channels.contains(op.id)) {
    if (op.created) return "registering a channel twice";
    if (!is_channel_admin(st, op.id, author))
      return "a channel settings change (channel or workspace admins only)";
    return std::nullopt;
  }
  if (!op.created) return "changing an unknown channel";
  // A creation that does not say is treated as public, the same default apply uses; the two must
  // agree, or the permission tested would not match the channel made.
  if (!may_create_channel(st, author, op.public_.value_or(true)))
    return "creating a channel without permission";
  return std::nullopt;
}

std::optional<std::string> check_group(const LogState& st, const std::string& author, const Op::Group& op) {
  if (!valid_handle(op.handle) || op.members.size() > max_group_members) return "an invalid user group";
  if (!std::all_of(op.members.begin(), op.members.end(), in_normal_form))
    return "an invalid user group member";
  if (!is_admin(st, author)) return "a user group change (admins only)";
  // The limit applies only to a new handle. With max_groups groups present, an existing one can
  // still be changed, or deleted by sending no members.
  if (!op.members.empty() && !st.groups.contains(op.handle) && st.groups.size() >= max_groups)
    return "too many user groups";
  return std::nullopt;
}

}  // namespace

int rank(TeamRole role) {
  switch (role) {
    case TeamRole::owner:
      return 3;
    case TeamRole::admin:
      return 2;
    case TeamRole::member:
      return 1;
    case TeamRole::guest:
      return 0;
  }
  // Reached only by a value outside the four roles, which then ranks as a member.
  return 1;
}

TeamRole role_of(const LogState& st, const std::string& account) {
  return zolt_client::role_of(st.roles, account);
}

bool is_admin(const LogState& st, const std::string& account) {
  return is_admin_role(role_of(st, account));
}

std::size_t owner_count(const LogState& st) {
  return static_cast<std::size_t>(std::count_if(st.roles.begin(), st.roles.end(),
                                                [](const auto& kv) { return kv.second == TeamRole::owner; }));
}

bool outranks(const LogState& st, const std::string& actor, const std::string& target) {
  // Before a genesis is applied there are no roles, and then nobody outranks anybody.
  if (st.roles.empty()) return false;
  return may_act_on(role_of(st, actor), role_of(st, target));
}

bool may_invite(const LogState& st, const std::string& account) {
  return allowed_for(st, st.settings.invite, account);
}

bool may_create_channel(const LogState& st, const std::string& account, bool public_) {
  return allowed_for(st, public_ ? st.settings.create_public : st.settings.create_private, account);
}

bool is_channel_admin(const LogState& st, const std::string& channel, const std::string& account) {
  return zolt_client::is_channel_admin(st, channel, account);
}

bool may_post(const LogState& st, const std::string& channel, const std::string& account) {
  return zolt_client::may_post(st, channel, account);
}

// The length is in Unicode scalars, not bytes, so an accented letter stored as two bytes counts
// once. An empty string passes; callers that need a name test for blanks as well.
bool fits_one_line(std::string_view s, std::size_t n) {
  return text::scalar_count(s) <= n && !text::has_control(s);
}

// Trims and lowercases before parsing, so " Ann@Home " becomes "ann@home". Only A to Z are folded;
// other characters reach the parser unchanged.
std::optional<std::string> normalize_account(std::string_view account) {
  std::string out(text::trim(account));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (!zolt_proto::parse_user_id(out)) return std::nullopt;
  return out;
}

// The set drops duplicates that appear only after normalizing and returns the accounts sorted, not
// in the order given. One bad account fails the whole list.
std::expected<std::vector<std::string>, Error> normalize_accounts(const std::vector<std::string>& accounts) {
  std::set<std::string> out;
  for (const auto& a : accounts) {
    auto n = normalize_account(a);
    if (!n) return std::unexpected(Error::invalid(std::string(text::trim(a)) + " is not user@home"));
    out.insert(std::move(*n));
  }
  return std::vector<std::string>(out.begin(), out.end());
}

// Trims again after the leading # signs are gone, because "# general" would otherwise keep its
// space. A name of only # signs ends up empty and is refused.
std::expected<std::string, Error> normalize_name(std::string_view name) {
  std::string_view s = text::trim(name);
  while (!s.empty() && s.front() == '#') s.remove_prefix(1);
  s = text::trim(s);
  const std::size_t n = text::scalar_count(s);
  if (n < 1 || n > max_name_chars || text::has_control(s))
    return std::unexpected(Error::invalid("names are 1.." + std::to_string(max_name_chars) + " characters"));
  return std::string(s);
}

std::expected<std::string, Error> check_topic(std::string_view topic) {
  std::string_view s = text::trim(topic);
  if (!fits_one_line(s, max_topic_chars))
    return std::unexpected(
        Error::invalid("topics are at most " + std::to_string(max_topic_chars) + " characters"));
  return std::string(s);
}

// Looks at the size and the leading bytes only; the picture itself is not decoded. The limits
// apply to the decoded bytes, not to the longer base64 text. The first comparison reads three
// bytes with no length test of its own, so min_icon_bytes must stay at 3 or more.
bool icon_ok(std::string_view icon) {
  auto bytes = zolt_proto::b64_decode(icon);
  if (!bytes) return false;
  const auto& b = *bytes;
  if (b.size() < min_icon_bytes || b.size() > max_icon_bytes) return false;
  if (b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return true;
  static constexpr std::uint8_t png[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  if (b.size() >= 8 && std::equal(png, png + 8, b.begin())) return true;
  auto at = [&](std::size_t i, std::string_view tag) {
    return std::equal(tag.begin(), tag.end(), b.begin() + static_cast<std::ptrdiff_t>(i),
                      [](char c, std::uint8_t x) { return static_cast<std::uint8_t>(c) == x; });
  };
  // The second tag covers bytes 8 to 11, hence the 12; bytes 4 to 7 are not compared.
  return b.size() >= 12 && at(0, "RIFF") && at(8, "WEBP");
}

// The ban test comes before any rule for a single op, so a banned account can change nothing,
// whatever its role. The fold accepts its first entry by a separate test, which is why a genesis
// is always refused here.
std::optional<std::string> validate(const LogState& st, const std::string& author, const Op& op) {
  if (std::holds_alternative<Op::Genesis>(op.value)) return "a second genesis";
  if (author.empty()) return "a change by an unknown author";
  if (st.bans.contains(author)) return "a change by a banned account";
  return std::visit(
      [&](const auto& o) -> std::optional<std::string> {
        using T = std::decay_t<decltype(o)>;
        // Already refused above, but the branch must stay: without it a Genesis would fall through
        // to the last case, which accepts only a Group.
        if constexpr (std::is_same_v<T, Op::Genesis>) {
          return "a second genesis";
        } else if constexpr (std::is_same_v<T, Op::Role>) {
          return check_role(st, author, o);
        } else if constexpr (std::is_same_v<T, Op::Transfer>) {
          if (!in_normal_form(o.to) || o.to == author) return "an invalid ownership transfer";
          if (role_of(st, author) != TeamRole::owner) return "an ownership transfer (owners only)";
          if (st.bans.contains(o.to)) return "transferring ownership to a banned account";
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, Op::Set>) {
          return check_set(st, author, o);
        } else if constexpr (std::is_same_v<T, Op::Ban>) {
          if (!in_normal_form(o.account) || o.account == author) return "an invalid ban";
          if (!is_admin(st, author)) return "a ban (admins only)";
          // Rank matters only when banning. Any admin may lift a ban, whoever it is on.
          if (o.on && !outranks(st, author, o.account)) return "banning someone at or above their own role";
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, Op::Channel>) {
          return check_channel(st, author, o);
        } else if constexpr (std::is_same_v<T, Op::ChannelAdmin>) {
          if (!in_normal_form(o.account) || !st.channels.contains(o.channel))
            return "an invalid channel admin change";
          if (!is_channel_admin(st, o.channel, author))
            return "a channel admin change (channel or workspace admins only)";
          if (role_of(st, o.account) == TeamRole::guest) return "making a guest a channel admin";
          return std::nullopt;
        } else {
          return check_group(st, author, o);
        }
      },
      op.value);
}

// Trusts its input and reports nothing. The author matters for a genesis, a transfer and a new
// channel, where it receives a role or becomes the channel's admin.
void apply(LogState& st, const std::string& author, const Op& op) {
  std::visit(
      [&](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, Op::Genesis>) {
          st.name = o.name;
          st.topic = o.topic;
          st.roles[author] = TeamRole::owner;
        } else if constexpr (std::is_same_v<T, Op::Role>) {
          // A member is stored as having no entry, so the map holds just the other roles.
          if (o.role == TeamRole::member)
            st.roles.erase(o.account);
          else
            st.roles[o.account] = o.role;
          // Guests may not be channel admins, so a demotion to guest also takes the account off
          // every channel's list.
          if (o.role == TeamRole::guest)
            for (auto& [id, ch] : st.channels) std::erase(ch.admins, o.account);
        } else if constexpr (std::is_same_v<T, Op::Transfer>) {
          // Only the author steps down. If a and b are owners and a transfers to c, then b and c
          // are owners and a is an admin.
          st.roles[o.to] = TeamRole::owner;
          st.roles[author] = TeamRole::admin;
          st.bans.erase(o.to);
        } else if constexpr (std::is_same_v<T, Op::Set>) {
          if (o.name) st.name = *o.name;
          if (o.topic) st.topic = *o.topic;
          if (o.settings) st.settings = *o.settings;
        } else if constexpr (std::is_same_v<T, Op::Ban>) {
          // Roles and channel admin lists are left alone, so lifting the ban gives the account
          // back what it still holds there.
          if (o.on)
            st.bans.insert(o.account);
          else
            st.bans.erase(o.account);
        } else if constexpr (std::is_same_v<T, Op::Channel>) {
          if (o.created) {
            if (st.channels.contains(o.id)) return;
            ChannelRules r;
            r.public_ = o.public_.value_or(true);
            r.archived = false;
            r.posting = o.posting.value_or(Allowed::everyone);
            r.admins = {author};
            r.creator = author;
            st.channels.emplace(o.id, std::move(r));
            return;
          }
          auto it = st.channels.find(o.id);
          if (it == st.channels.end()) return;
          if (o.public_) it->second.public_ = *o.public_;
          if (o.archived) it->second.archived = *o.archived;
          if (o.posting) it->second.posting = *o.posting;
        } else if constexpr (std::is_same_v<T, Op::ChannelAdmin>) {
          auto it = st.channels.find(o.channel);
          if (it == st.channels.end()) return;
          // Removing first keeps the list free of duplicates when an existing admin is added
          // again; that account just moves to the end.
          std::erase(it->second.admins, o.account);
          if (o.on) it->second.admins.push_back(o.account);
        } else {
          if (o.members.empty()) {
            st.groups.erase(o.handle);
          } else {
            // Stores members sorted and once each, so b, a, b becomes a, b. The new list replaces
            // the old one and is not merged with it.
            std::set<std::string> sorted(o.members.begin(), o.members.end());
            st.groups[o.handle] = std::vector<std::string>(sorted.begin(), sorted.end());
          }
        }
      },
      op.value);
}

}  // namespace zolt_client::team_log
