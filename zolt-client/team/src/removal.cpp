/*
 * Removes accounts from a conversation by taking each of their devices out of its group in one
 * commit. The names are all checked before the group is loaded, and the refreshed member list, the
 * system line and the save follow only once the commit is sent, so a failed send reaches none of
 * them.
 */
#include "zolt_client/team/removal.hpp"

#include <set>

#include "zolt_client/base/text.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/state_ops/changes.hpp"
#include "zolt_client/team/meta.hpp"
#include "zolt_client/team_log/rules.hpp"

namespace zolt_client::team::workspace {

std::expected<void, Error> remove_members(State& state, const net::Client& api, std::string_view conversation,
                                          const std::vector<std::string>& accounts) {
  const std::string id(conversation);
  if (auto c = active_conversation(state, id); !c) return std::unexpected(std::move(c.error()));
  const std::string own = state.my_user_id();
  // A set, so two spellings of one account count once; one bad name, or the caller's own, refuses
  // the whole call.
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
  // Loaded only after the wait, so the commit builds on the group as the earlier sender left it.
  auto loaded = load_group(state, id);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  MlsConversation& group = **loaded;
  // Devices and accounts are kept apart: for a with two devices and b not in the group, `leaving`
  // holds two entries and `named` only a, so the line reads "You removed a".
  std::vector<std::string> leaving;
  std::set<std::string> named;
  for (const auto& m : group.members())
    if (auto a = user_id_or_empty(m); targets.contains(a)) {
      leaving.push_back(m);
      named.insert(std::move(a));
    }
  if (leaving.empty()) return std::unexpected(Error::invalid("none of them is in this conversation"));

  const std::vector<std::string> to = recipients(state, group);
  auto commit = group.remove_members(leaving);
  if (!commit) return std::unexpected(Error::from_core_text(std::move(commit.error())));
  if (auto sent = send_handshake(state, api, group, to, *commit); !sent) return sent;
  state.refresh_members(id, group);
  std::string line = "You removed ";
  for (auto it = named.begin(); it != named.end(); ++it) line += (it == named.begin() ? "" : ", ") + *it;
  push_system_line(state, id, std::move(line), now_ms());
  return state.save();
}

}  // namespace zolt_client::team::workspace
