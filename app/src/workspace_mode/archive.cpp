// Archiving a conversation for everyone, and taking people out of one; in a channel of a
// workspace with roles both are its admins' (and the workspace's owners' and admins').
#include "app/workspace_mode/commands.hpp"
#include "zolt_client/team/conversations.hpp"

namespace app {

namespace zc = zolt_client;

Result<Null> commands::conv_set_archived(const Call&, Session& session, ConvSetArchivedArgs& args) {
  if (auto set = zc::team::set_archived(session, args.conversation, args.archived); !set)
    return fail(std::move(set.error()));
  return Null{};
}

std::optional<std::string> commands::RemoveMembersArgs::check() {
  if (accounts.empty()) return std::string("choose someone to remove");
  return std::nullopt;
}

Result<std::optional<Waiting>> commands::remove_members(const Call& call, Locked& locked,
                                                        RemoveMembersArgs& args) {
  std::optional<std::string> waiting;
  if (auto removed = zc::team::remove_from_conversation(locked.state, *locked.session.client,
                                                        args.conversation, args.accounts, &waiting);
      !removed)
    return fail(std::move(removed.error()));
  if (!waiting) return std::optional<Waiting>{};
  // The commit waits for the server's answer: the next round, woken now, sends it again.
  call.app.state().poll_wake.raise();
  return std::optional<Waiting>(Waiting{std::move(*waiting)});
}

}  // namespace app
