/*
 * Holds what the members of a workspace tell about themselves: a profile with its status, and a
 * presence. A local change is stamped, kept in state.teams.people and posted to the workspace
 * group; received values come in through the apply functions, which keep one only when its stamp
 * is higher than the held one. roster joins both maps with the member list for display.
 * people_step is the repeated round: it tells the profile again when the group's roster changed
 * and renews the presence. Posts into a group are made in that group's conversation turn, with the
 * group loaded after the turn is taken.
 */
#include "zolt_client/team/team_people.hpp"

#include <algorithm>

#include "team_target.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_client/base/stamps.hpp"
#include "zolt_client/base/text.hpp"
#include "zolt_client/records/payload/payload.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/governance.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/team/directory.hpp"
#include "zolt_client/team/lookups.hpp"
#include "zolt_client/team_log/rules.hpp"

namespace zolt_client::team::team_people {

namespace {

// One text field of the profile, reached through a member pointer, with its longest length and the
// words an error uses for it. validate_profile walks the whole table, so a further limited field
// needs only a row in kLimits.
struct Limit {
  const std::string MemberProfile::*field;
  std::size_t chars;
  std::string_view name;
};
constexpr Limit kLimits[] = {
    {&MemberProfile::display_name, 80, "the display name"},
    {&MemberProfile::title, 100, "the title"},
    {&MemberProfile::pronouns, 40, "pronouns"},
    {&MemberProfile::status_emoji, 16, "the status emoji"},
    {&MemberProfile::status_text, 100, "the status"},
};
constexpr std::size_t kMaxTimeZoneBytes = 64;

// Checks the form, not whether such a zone exists. An empty zone passes, since all_of holds for an
// empty range, so a profile may leave it out.
bool time_zone_ok(std::string_view tz) {
  if (tz.size() > kMaxTimeZoneBytes) return false;
  return std::all_of(tz.begin(), tz.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '/' || c == '_';
  });
}

// A known workspace group (active or not) whose members include `sender`.
const ConversationInfo* workspace_with(const State& state, std::string_view conversation,
                                       std::string_view sender) {
  auto it = state.conversations.find(std::string(conversation));
  if (it == state.conversations.end() || it->second.kind != ConvKind::team) return nullptr;
  // The binary search needs the member list sorted by account; in an unsorted list a member could
  // look absent and its updates would be dropped.
  const auto& m = it->second.members;
  return std::binary_search(m.begin(), m.end(), sender) ? &it->second : nullptr;
}

// Callers take the group's turn and load the group first; this only wraps and sends.
std::expected<void, Error> post(State& state, const net::Client& api, MlsConversation& group,
                                Payload::Value value) {
  const auto bytes = Payload{std::move(value)}.serialize();
  return post_to_conversation(state, api, group, bytes);
}

// Carries the stored stamp, not a new one: a device that already holds this profile drops the
// repeat as not newer, and only a device without it takes it.
payload::TeamProfile profile_payload(const Stamped<MemberProfile>& stored) {
  payload::TeamProfile p;
  p.profile = stored.v.to_value();
  p.ts = stored.ts;
  return p;
}

// Whether this device comes first among its account's devices in the group.
bool first_of_account(const State& state, const MlsConversation& group) {
  const std::string own = state.my_user_id();
  // Only the first entry of this account counts: with members a1, b1, a2, device a1 gets true and
  // a2 false. This keeps the devices of one account from all sending the same profile.
  for (const auto& member : group.members())
    if (user_id_or_empty(member) == own) return member == state.device_id;
  return false;
}

}  // namespace

// Gives the message for the first failed check, or nothing when the profile is fine. It judges
// received profiles as well as own ones, so a tighter limit also makes this device drop other
// members' profiles that exceed it.
std::optional<std::string> validate_profile(const MemberProfile& profile) {
  for (const auto& l : kLimits)
    if (!team_log::fits_one_line(profile.*l.field, l.chars))
      return std::string(l.name) + " is at most " + std::to_string(l.chars) + " characters, one line";
  if (!time_zone_ok(profile.time_zone))
    return std::string("the time zone is an IANA name like Europe/Berlin");
  return std::nullopt;
}

std::expected<void, Error> publish_profile(State& state, const net::Client& api, std::string_view team,
                                           const MemberProfile& profile) {
  if (auto bad = validate_profile(profile)) return std::unexpected(Error::invalid(std::move(*bad)));
  if (!team::is_team_group(state, team)) return std::unexpected(Error::not_found());
  const std::string own = state.my_user_id();
  auto& mine = state.teams.people.profiles[std::string(team)];
  const std::uint64_t now = now_ms();
  // At least 1, even with a clock at 0. A profile already held moves the stamp on from the held
  // one instead, because receivers ignore a stamp that is not higher.
  std::uint64_t ts = std::max<std::uint64_t>(now, 1);
  if (auto held = mine.find(own); held != mine.end()) ts = local_stamp(held->second.ts, now);
  mine[own] = Stamped<MemberProfile>{profile, ts};
  // Copied out while the entry is surely the one just written; during the wait a newer profile may
  // replace it, and the text sent must match its own stamp.
  payload::TeamProfile told = profile_payload(mine[own]);

  // The profile leaves without the lock, in the workspace group's turn; nothing read above is
  // held across the waits.
  ReleaseAtNetwork release(state);
  ConversationTurn turn(state, std::string(team));
  turn.wait();
  // Loaded only once the turn has come, as the group may have changed while this call waited.
  auto group = load_group(state, team);
  if (!group) return std::unexpected(std::move(group.error()));
  if (auto sent = post(state, api, **group, std::move(told)); !sent) return sent;
  return state.save();
}

std::expected<void, Error> set_status(State& state, const net::Client& api, std::string_view team,
                                      std::string_view emoji, std::string_view text,
                                      std::optional<std::uint64_t> until) {
  // A profile is stamped and replaced as a whole, so a new status has to carry the other fields
  // along; with no profile held yet it starts from an empty one.
  const std::string own = state.my_user_id();
  // Copied and published in one hold: a profile stored in between is not reverted by the copy.
  MemberProfile profile;
  if (auto w = state.teams.people.profiles.find(std::string(team)); w != state.teams.people.profiles.end())
    if (auto mine = w->second.find(own); mine != w->second.end()) profile = mine->second.v;
  profile.status_emoji = std::string(text::trim(emoji));
  profile.status_text = std::string(text::trim(text));
  // Tested after trimming, so a status of blanks counts as cleared. A cleared status drops its end
  // time too, or a lone end time would stay in the profile.
  const bool any = !profile.status_emoji.empty() || !profile.status_text.empty();
  profile.status_until = any ? until : std::nullopt;
  return publish_profile(state, api, team, profile);
}

// Tells the presence to every workspace group, each with its own stamp. With wait_turns, as for a
// change by the user, it waits for a busy group; the round passes false and skips it.
void publish_presence(State& state, const net::Client& api, Presence presence, bool wait_turns) {
  const std::uint64_t now = now_ms();
  const std::string own = state.my_user_id();
  // Set when a busy workspace was skipped. presence_sent then keeps its old time, so the next
  // round still finds the interval elapsed and tries again. A failed load or post does not set it
  // and is left to the next interval.
  bool passed_over = false;
  for (const auto& team : team::team_groups(state)) {
    // In the workspace group's turn: a commit of a sender at work there is answered before
    // anything else goes in. The round does not wait for it; a later round tells the presence.
    ConversationTurn turn(state, team);
    if (wait_turns) {
      turn.wait();
    } else if (!turn.take_if_free()) {
      passed_over = true;
      continue;
    }
    auto group = load_group(state, team);
    if (!group) continue;
    // Past the held stamp, which another own device may have set a little ahead of this clock,
    // so that this value wins on every member device.
    std::uint64_t ts = now;
    const auto& all = state.teams.people.presence;
    if (auto ws = all.find(team); ws != all.end())
      if (auto it = ws->second.find(own); it != ws->second.end()) ts = local_stamp(it->second.ts, now);
    payload::Presence p;
    p.state = presence;
    p.ts = ts;
    if (auto sent = post(state, api, **group, std::move(p)); !sent) {
      log::warn(kTeamTarget, "presence: " + sent.error().to_string());
      continue;
    }
    // Kept only after the post succeeded, so a failure leaves the held value and stamp as they
    // were. The entry is looked up again because the send lets others change the state.
    state.teams.people.presence[team][own] = Stamped<Presence>{presence, ts};
  }
  if (!passed_over) state.teams.people.presence_sent = now;
}

// The highest stamp wins for each account: with 500 held, 400 and a repeated 500 are dropped and
// 501 replaces it. The entry is filed under the account in `in`, not under anything the profile
// says.
std::vector<ClientEvent> apply_profile(const Received& in, const MemberProfile& profile, std::uint64_t ts) {
  const auto& [state, conversation, device, account] = in;
  if (!workspace_with(state, conversation, account) || validate_profile(profile)) return {};
  // Weighed against this clock before it is held, since a stamp far ahead would shut out the
  // account's later profiles until their stamps passed it.
  if (!stamp_in_reach(ts, now_ms())) return {};
  auto& held = state.teams.people.profiles[std::string(conversation)];
  if (auto it = held.find(std::string(account)); it != held.end() && it->second.ts >= ts) return {};
  held[std::string(account)] = Stamped<MemberProfile>{profile, ts};
  return {ClientEvent{ClientEvent::Team{std::string(conversation)}}};
}

std::vector<ClientEvent> apply_presence(const Received& in, Presence presence, std::uint64_t ts) {
  const auto& [state, conversation, device, account] = in;
  if (!workspace_with(state, conversation, account)) return {};
  if (!stamp_in_reach(ts, now_ms())) return {};
  auto& held = state.teams.people.presence[std::string(conversation)];
  auto it = held.find(std::string(account));
  if (it != held.end() && it->second.ts >= ts) return {};
  // Worked out before the entry is overwritten. A repeat of the same presence still renews the
  // stamp, which roster needs to see it as fresh, but raises no event.
  const bool changed = it == held.end() || it->second.v != presence;
  held[std::string(account)] = Stamped<Presence>{presence, ts};
  if (!changed) return {};
  return {ClientEvent{ClientEvent::Team{std::string(conversation)}}};
}

// Gives one row per member, in the order of the member list, with defaults where nothing is held;
// an unknown conversation or one of another kind gives an empty list.
std::vector<team::TeamMember> roster(const State& state, std::string_view team) {
  std::vector<team::TeamMember> out;
  auto ws = state.conversations.find(std::string(team));
  if (ws == state.conversations.end() || ws->second.kind != ConvKind::team) return out;
  const std::uint64_t now = now_ms();
  const LogState* st = state::state_of(state, team);
  const auto& people = state.teams.people;
  const auto profiles = people.profiles.find(std::string(team));
  const auto presence = people.presence.find(std::string(team));
  for (const auto& account : ws->second.members) {
    team::TeamMember m;
    m.account = account;
    m.role = st ? team_log::role_of(*st, account) : TeamRole::member;
    if (profiles != people.profiles.end())
      if (auto p = profiles->second.find(account); p != profiles->second.end()) m.profile = p->second.v;
    // The status ends at its end time itself, not after it. Only the row's copy is cleared; the
    // stored profile keeps the old status.
    if (m.profile.status_until && now >= *m.profile.status_until) {
      m.profile.status_emoji.clear();
      m.profile.status_text.clear();
      m.profile.status_until.reset();
    }
    if (presence != people.presence.end())
      if (auto p = presence->second.find(account); p != presence->second.end()) {
        // A stamp ahead of this clock counts as age 0; the plain unsigned subtraction would wrap
        // to a huge age and hide the presence. One older than presence_fresh_ms is left out, so a
        // member who stops renewing fades without a message.
        const std::uint64_t age = now > p->second.ts ? now - p->second.ts : 0;
        if (age <= presence_fresh_ms) m.presence = p->second.v;
      }
    out.push_back(std::move(m));
  }
  return out;
}

void people_step(State& state, const net::Client& api) {
  bool changed = false;
  auto& people = state.teams.people;
  const std::string own = state.my_user_id();
  for (const auto& team : team::team_groups(state)) {
    // In the workspace group's turn, never waiting for it (a later round tells the profile).
    ConversationTurn turn(state, team);
    if (!turn.take_if_free()) continue;
    auto group = load_group(state, team);
    if (!group) continue;
    // The digest stands for the roster last dealt with. The same digest means nobody new needs the
    // profile, so the workspace is skipped.
    const std::string digest = team::roster_digest(**group);
    if (auto it = people.profile_sent_roster.find(team);
        it != people.profile_sent_roster.end() && it->second == digest)
      continue;
    if (first_of_account(state, **group)) {
      const auto ws = people.profiles.find(team);
      const auto mine = ws == people.profiles.end() ? nullptr : [&]() -> const Stamped<MemberProfile>* {
        auto it = ws->second.find(own);
        return it == ws->second.end() ? nullptr : &it->second;
      }();
      if (mine) {
        // A failed post leaves the old digest in place, so the next round tries this workspace
        // again.
        if (auto sent = post(state, api, **group, profile_payload(*mine)); !sent) {
          log::warn(kTeamTarget, "profile: " + sent.error().to_string());
          continue;
        }
      }
    }
    // Also recorded when another device of the account comes first or no profile is held, so that
    // the roster is not examined again each round.
    people.profile_sent_roster[team] = digest;
    changed = true;
  }
  const std::uint64_t now = now_ms();
  // A last send ahead of the clock counts as just sent instead of wrapping to a huge interval.
  // Offline is not renewed: the held value simply ages out on the other side.
  const std::uint64_t elapsed = now > people.presence_sent ? now - people.presence_sent : 0;
  if (people.share_presence && people.my_presence != Presence::offline && elapsed >= presence_every_ms) {
    publish_presence(state, api, people.my_presence, false);
    changed = true;
  }
  if (changed)
    if (auto saved = state.save(); !saved)
      log::warn(kTeamTarget, "people: save: " + saved.error().to_string());
}

std::expected<void, Error> set_presence(State& state, const net::Client& api, Presence presence) {
  PeopleState& people = state.teams.people;
  const bool changed = people.my_presence != presence;
  // Kept even while sharing is off, so that set_presence_sharing can tell it when sharing is
  // turned on.
  people.my_presence = presence;
  // Told to the workspaces without the lock, as the round tells them.
  ReleaseAtNetwork release(state);
  if (changed && people.share_presence) publish_presence(state, api, presence, true);
  return state.save();
}

std::expected<void, Error> set_presence_sharing(State& state, const net::Client& api, bool on) {
  PeopleState& people = state.teams.people;
  if (people.share_presence == on) return {};
  people.share_presence = on;
  // Turning sharing off tells the others offline once, while my_presence keeps the user's own
  // choice for the next time it is turned on.
  const Presence shown = on ? people.my_presence : Presence::offline;
  // Told to the workspaces without the lock, as the round tells them.
  ReleaseAtNetwork release(state);
  publish_presence(state, api, shown, true);
  return state.save();
}

}  // namespace zolt_client::team::team_people
