// A message changed or deleted for everyone: the payload goes to the conversation first, then the
// change is applied here by the same rule that applies it when it arrives from another member.
#include "zolt_client/team/edits.hpp"

#include "app/workspaces/commands.hpp"
#include "zolt_client/state/client.hpp"
#include "zolt_client/state/state.hpp"

namespace app {

namespace zc = zolt_client;

Result<zc::Message> commands::message_edit(const Call&, Locked& locked, MessageEditArgs& args) {
  auto edited = zc::team::edit_message(locked.state, *locked.session.client, locked.session.device_id,
                                       args.conversation, args.message, args.text);
  if (!edited) return fail(std::move(edited.error()));
  return std::move(*edited);
}

Result<Null> commands::message_delete(const Call&, Locked& locked, MessageDeleteArgs& args) {
  if (auto deleted = zc::team::delete_message(locked.state, *locked.session.client, locked.session.device_id,
                                              args.conversation, args.message);
      !deleted)
    return fail(std::move(deleted.error()));
  return Null{};
}

}  // namespace app
