// Join requests of people outside a workspace: asked through a 1:1 conversation with a member,
// relayed into the workspace, and decided by those who may invite.
#include "app/workspaces/commands.hpp"
#include "zolt_client/base/text.hpp"
#include "zolt_client/messaging/workspaces.hpp"
#include "zolt_client/state/client.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/team/join_requests.hpp"
#include "zolt_client/team_log/rules.hpp"

namespace app {

namespace zc = zolt_client;

// Team and note are passed on unchanged, and a refusal by ask_to_join is returned as this
// command's error.
Result<Null> commands::team_ask(const Call&, Locked& locked, TeamAskArgs& args) {
  if (auto asked =
          zc::ask_to_join(locked.state, *locked.session.client, args.conversation, args.team, args.note);
      !asked)
    return fail(std::move(asked.error()));
  return Null{};
}

Result<std::vector<zc::MyJoinRequest>> commands::team_my_asks(const Call&, Locked& locked, NoArgs&) {
  // The tidying changes the state itself, so it must come before the copy is taken for the answer.
  zc::team::team_asks::tidy(locked.state);
  return locked.state.teams.asks.mine;
}

Result<std::vector<zc::JoinRequest>> commands::team_asks(const Call&, Locked& locked, TeamArgs& args) {
  zc::State& state = locked.state;
  zc::team::team_asks::tidy(state);
  std::vector<zc::JoinRequest> out;
  // Someone who may not decide gets an empty list and not an error, the same answer as for a team
  // with no pending requests.
  if (!zc::may_decide(state, args.team)) return out;
  if (auto p = state.teams.asks.pending.find(args.team); p != state.teams.asks.pending.end())
    for (const auto& [account, request] : p->second) out.push_back(request);
  return out;
}

// Works on the session, not on a locked state like the other commands here, and hands it to
// decide_join_request. The outcome goes through waiting_answer, since a decision may end in a wait
// instead of being finished.
Result<std::optional<Waiting>> commands::team_ask_decide(const Call& call, Session& session,
                                                         TeamAskDecideArgs& args) {
  const std::string_view trimmed = zc::text::trim(args.account);
  auto account = zc::team_log::normalize_account(trimmed);
  // The error quotes the trimmed input, as a failed normalization leaves no account to name.
  if (!account) return fail(zc::Error::invalid(std::string(trimmed) + " is not user@home"));
  return workspaces::waiting_answer(call,
                                    zc::decide_join_request(session, args.team, *account, args.approve));
}

}  // namespace app
