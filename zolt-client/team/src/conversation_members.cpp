#include "zolt_client/team/conversation_members.hpp"

#include <set>

#include "team_target.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_client/base/text.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/governance.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/state_ops/changes.hpp"
#include "zolt_client/team/meta.hpp"
#include "zolt_client/team_log/rules.hpp"

namespace zolt_client::team::workspace_mode {

std::expected<void, Error> remove_members(State& state, const net::Client& api, std::string_view conversation,
                                          const std::vector<std::string>& accounts,
                                          std::optional<std::string>* waiting) {
  const std::string id(conversation);
  if (auto c = active_conversation(state, id); !c) return std::unexpected(std::move(c.error()));
  const std::string own = state.my_user_id();
  std::set<std::string> targets;
  for (const auto& text : accounts) {
    auto account = team_log::normalize_account(text);
    if (!account) return std::unexpected(Error::invalid(std::string(text::trim(text)) + " is not user@home"));
    if (*account == own) return std::unexpected(Error::invalid("to remove yourself, leave the conversation"));
    targets.insert(std::move(*account));
  }
  if (targets.empty()) return std::unexpected(Error::invalid("name at least one member to remove"));

  // In the conversation's turn: a commit of an earlier sender is answered before this one is
  // made, and the round does not send this one again meanwhile.
  ConversationTurn turn(state, id);
  turn.wait();
  auto loaded = load_group(state, id);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  MlsConversation& group = **loaded;
  std::string names;
  for (auto it = targets.begin(); it != targets.end(); ++it)
    names += (it == targets.begin() ? "" : ", ") + *it;
  const std::string line = "Removing " + names + "\u2026 this finishes when the server answers";
  // This device's last commit in the group still waits for the server's answer: it goes out again
  // first, and while it waits nothing more is committed. The same removal asked again waits with
  // it; any other change waits until it is answered.
  const auto kept = waiting_line(state, id);
  Settled settled;
  if (still_unanswered(state, api, group, &settled)) {
    if (waiting && kept == line) {
      *waiting = line;
      return {};
    }
    return std::unexpected(Error::invalid(
        "another change of this conversation's members waits for the server's answer; try again once it is "
        "done"));
  }
  // That same removal was taken just now: done, its line written.
  if (settled.merged && kept == line) return state.save();
  std::vector<std::string> leaving;
  std::set<std::string> named;
  for (const auto& m : group.members())
    if (auto a = user_id_or_empty(m); targets.contains(a)) {
      leaving.push_back(m);
      named.insert(std::move(a));
    }
  if (leaving.empty()) return std::unexpected(Error::invalid("none of them is in this conversation"));

  const std::vector<std::string> to = recipients(state, group);
  std::string done = "You removed ";
  for (auto it = named.begin(); it != named.end(); ++it) done += (it == named.begin() ? "" : ", ") + *it;
  auto commit = group.remove_members(leaving);
  if (!commit) return std::unexpected(Error::from_core_text(std::move(commit.error())));
  // Its answer lost, the commit is kept with its lines: the round that settles it writes `done`,
  // and the removal goes into the workspace's audit trail whenever it is merged.
  const bool audit = team_of_conversation(state, id).kind != Governed::Kind::none;
  if (auto sent = send_handshake(state, api, group, to, *commit, {}, CommitLines{line, done, audit}); !sent) {
    if (!waiting || !commit_unanswered(state, group)) return sent;
    log::warn(kTeamTarget, "remove: conversation " + id +
                               ": waiting for the server's answer: " + sent.error().to_string());
    *waiting = line;
    return {};
  }
  state.refresh_members(id, group);
  push_system_line(state, id, std::move(done), now_ms());
  return state.save();
}

}  // namespace zolt_client::team::workspace_mode
