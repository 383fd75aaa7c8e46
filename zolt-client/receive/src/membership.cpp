/*
 * Erases a conversation's stored data and handles a member's leave. A leave from this account
 * drops the MLS group and then purges the records. A leave from another account is noted first;
 * then a single remaining device, picked by its place in the member list, commits the removal and
 * sends it out.
 */
#include "membership.hpp"

#include <filesystem>

#include "zolt_client/base/log.hpp"
#include "zolt_client/files/store.hpp"
#include "zolt_client/ops/marks.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/state.hpp"

namespace zolt_client {
namespace {

constexpr std::string_view kTarget = "zolt_client::receive";

}  // namespace

void purge_conversation(State& state, std::string_view conversation_id) {
  const std::string id(conversation_id);
  // Attachment ids are collected before the messages are erased and checked afterwards, so the
  // in-use test runs against a state that no longer holds these messages.
  std::vector<std::string> files;
  if (auto list = state.messages.find(id); list != state.messages.end()) {
    for (const auto& m : list->second)
      if (m.att) files.push_back(m.att->id);
    state.messages.erase(list);
  }
  // A file a saved message still carries stays.
  for (const auto& file : files)
    if (!attachments::attachment_in_use(state, file)) attachments::delete_attachment_file(state, file);
  state.conversations.erase(id);
  const std::filesystem::path store = attachments::attachments_dir(state);
  std::erase_if(state.rich.outbox, [&](const OutboxItem& item) {
    if (item.conversation != id) return false;
    // The name is checked before it is joined to the store path, so nothing is removed for a name
    // that fails. A failed removal is ignored and the item is still dropped.
    if (item.upload && attachments::is_upload_name(item.upload->tmp)) {
      std::error_code ignored;
      std::filesystem::remove(store / item.upload->tmp, ignored);
    }
    return true;
  });
  std::erase_if(state.teams.later.scheduled, [&](const auto& s) { return s.second.conversation == id; });
  std::erase_if(state.teams.later.reminders, [&](const auto& r) { return r.second.conversation == id; });
  state.rich.receipts.pending_delivered.erase(id);
  state.rich.receipts.pending_read.erase(id);
  forget_handshakes(state, id);
}

std::expected<std::vector<ClientEvent>, Error> receive_leave(State& state, const net::Client& api,
                                                             std::string_view conversation_id,
                                                             MlsConversation& group,
                                                             const std::string& account) {
  const std::string id(conversation_id);
  if (account == state.my_user_id()) {
    if (state.mls) (void)state.mls->forget_conversation(group);
    purge_conversation(state, id);
    return std::vector<ClientEvent>{{ClientEvent::Removed{id}}};
  }
  note_left(state, id, account);

  std::vector<std::string> leaver, remaining;
  for (auto& m : group.members())
    (user_id_or_empty(m) == account ? leaver : remaining).push_back(std::move(m));
  // With members a1, b1, b2 and account a leaving, remaining is b1, b2: b1 commits and b2 skips
  // the block. The emptiness tests must come first, as front() on an empty vector is undefined.
  if (!leaver.empty() && !remaining.empty() && remaining.front() == state.device_id) {
    std::vector<std::string> to = recipients(state, group);
    auto commit = group.remove_members(leaver);
    if (!commit) return std::unexpected(Error::from_core_text(std::move(commit.error())));
    // A failed commit ends the call with an error, but a failed send is only logged: the members
    // are still refreshed and the event returned.
    if (auto sent = send_handshake(state, api, group, std::move(to), *commit); !sent)
      log::warn(kTarget, "remove leaver: " + sent.error().to_string());
    state.refresh_members(id, group);
  }
  std::vector<std::string> members;
  if (auto conv = state.conversations.find(id); conv != state.conversations.end())
    members = conv->second.members;
  return std::vector<ClientEvent>{{ClientEvent::Members{id, std::move(members)}}};
}

}  // namespace zolt_client
