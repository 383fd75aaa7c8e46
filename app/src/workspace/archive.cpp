// Archiving a conversation for everyone, and taking people out of one; in a channel of a
// workspace with roles both are its admins' (and the workspace's owners' and admins').
#include <algorithm>
#include <mutex>
#include <set>

#include "app/lib/commands.hpp"
#include "zolt_client/state/governance.hpp"
#include "zolt_client/team/log_exchange.hpp"
#include "zolt_client/team/lookups.hpp"
#include "zolt_client/team/meta.hpp"
#include "zolt_client/team/removal.hpp"
#include "zolt_client/team_log/rules.hpp"
#include "zolt_client/team_log/workspace.hpp"

namespace app {

namespace zc = zolt_client;

Result<Null> commands::conv_set_archived(const Call&, Session& session, ConvSetArchivedArgs& args) {
  // Not a channel of a workspace with roles: handled as any other conversation.
  std::optional<bool> before;  // the channel's flag before its log record imposed the new one
  if (auto team = zc::team::workspace_channel(session, args.conversation)) {
    std::lock_guard lock(session.state->lock);
    zc::State& state = session.state->state;
    if (auto c = state.conversations.find(args.conversation); c != state.conversations.end())
      before = c->second.archived;
    const zc::LogState* held = zc::team_log::state_of(state, *team);
    const zc::LogState none;
    const bool admin = zc::is_channel_admin(held ? *held : none, args.conversation, state.my_user_id());
    if (auto ok =
            zc::team::ensure_allowed(admin, "only channel or workspace admins may archive this channel");
        !ok)
      return fail(std::move(ok.error()));
    zc::Op op;
    op.value = zc::Op::Channel{args.conversation, false, std::nullopt, args.archived, std::nullopt};
    if (auto made = zc::team_log::append(state, *session.client, *team, op); !made)
      return fail(std::move(made.error()));
  }
  std::lock_guard lock(session.state->lock);
  zc::State& state = session.state->state;
  zc::ConvDetails change;
  change.archived = args.archived;
  // The details judge the change against the flag as it was, so the line says what changed; the
  // log's value is imposed again whatever happens to the details.
  auto c = state.conversations.find(args.conversation);
  if (before && c != state.conversations.end()) c->second.archived = *before;
  auto set = zc::workspace::set_meta_field(state, *session.client, args.conversation, change);
  if (!set && before && c != state.conversations.end()) c->second.archived = args.archived;
  if (!set) return fail(std::move(set.error()));
  return Null{};
}

std::optional<std::string> commands::RemoveMembersArgs::check() {
  if (accounts.empty()) return std::string("choose someone to remove");
  return std::nullopt;
}

Result<Null> commands::remove_members(const Call&, Session& session, RemoveMembersArgs& args) {
  zc::State& state = session.state->state;
  const zc::team::Governed governed = zc::team::team_of_conversation(state, args.conversation);
  if (governed.kind != zc::team::Governed::Kind::none)
    if (const zc::LogState* rules = zc::team_log::state_of(state, governed.team)) {
      if (auto ok =
              zc::team::ensure_allowed(zc::is_channel_admin(*rules, args.conversation, state.my_user_id()),
                                       "only channel or workspace admins remove people from this channel");
          !ok)
        return fail(std::move(ok.error()));
      if (governed.kind == zc::team::Governed::Kind::workspace)
        return fail(zc::Error::invalid("use team_remove for a workspace"));
    }
  std::vector<std::string> before;
  if (auto c = state.conversations.find(args.conversation); c != state.conversations.end())
    before = c->second.members;
  if (auto removed = zc::workspace::remove_members(state, *session.client, args.conversation, args.accounts);
      !removed)
    return fail(std::move(removed.error()));
  // Audited: the people who really left, not every name the request gave.
  std::set<std::string> named;
  for (const auto& a : args.accounts)
    if (auto n = zc::team_log::normalize_account(a)) named.insert(std::move(*n));
  std::vector<std::string> gone;
  if (auto c = state.conversations.find(args.conversation); c != state.conversations.end())
    for (const auto& a : before)
      if (named.contains(a) &&
          std::find(c->second.members.begin(), c->second.members.end(), a) == c->second.members.end())
        gone.push_back(a);
  zc::team::audit_member_changes(state, args.conversation, {}, gone);
  if (auto saved = state.save(); !saved) return fail(std::move(saved.error()));
  return Null{};
}

}  // namespace app
