// Automated systems: allowing one (a verified contact) to put task requests to this account,
// answering its requests, and the task tree it publishes.
#include "zolt_client/team/systems.hpp"

#include "app/workspace_mode/commands.hpp"
#include "zolt_client/base/text.hpp"
#include "zolt_client/state/client.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/team/tree.hpp"

namespace app {

namespace zc = zolt_client;

// Account and label are handed on just as they came in; this command adds no check of its own, and
// a refusal from the call becomes the command's error.
Result<Null> commands::grant_system(const Call&, Locked& locked, GrantSystemArgs& args) {
  if (auto granted = zc::team::workspace_mode::grant_system(locked.state, *locked.session.client,
                                                            args.account, args.label);
      !granted)
    return fail(std::move(granted.error()));
  return Null{};
}

// The account is passed on untrimmed, so any tidying of it belongs to the called function.
Result<Null> commands::revoke_system(const Call&, Locked& locked, AccountArgs& args) {
  if (auto revoked =
          zc::team::workspace_mode::revoke_system(locked.state, *locked.session.client, args.account);
      !revoked)
    return fail(std::move(revoked.error()));
  return Null{};
}

Result<Null> commands::answer_request(const Call&, Locked& locked, AnswerRequestArgs& args) {
  // The note is trimmed here, before the call: "  ok " goes on as "ok", and a note of blanks goes
  // on as no note at all.
  std::optional<std::string> note;
  if (args.note)
    if (std::string_view t = zc::text::trim(*args.note); !t.empty()) note = std::string(t);
  // The device id is passed separately because the call receives the state and the client but not
  // the session that holds it.
  if (auto answered = zc::team::workspace_mode::answer_request(locked.state, *locked.session.client,
                                                               locked.session.device_id, args.conversation,
                                                               args.request, args.option, std::move(note));
      !answered)
    return fail(std::move(answered.error()));
  return Null{};
}

Result<std::optional<zc::TaskTree>> commands::task_tree(const Call&, Locked& locked, ConversationArgs& args) {
  const auto& trees = locked.state.ws.trees;
  auto it = trees.find(args.conversation);
  if (it == trees.end()) return std::optional<zc::TaskTree>();
  // Copied before building, since the result is for the caller alone and the stored tree must keep
  // its own tasks.
  zc::TaskTree out = it->second;
  out.tasks = zc::team::tree::build(out.tasks);
  return std::optional<zc::TaskTree>(std::move(out));
}

}  // namespace app
