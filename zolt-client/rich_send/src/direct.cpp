#include "zolt_client/rich_send/direct.hpp"

#include "rich_target.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_client/records/payload/payload.hpp"
#include "zolt_client/rich_send/rules.hpp"
#include "zolt_client/sealed/sealed.hpp"
#include "zolt_client/send/again.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/network_wait.hpp"

namespace zolt_client::rich_send {

std::expected<void, Error> send_direct(State& state, const net::Client& api,
                                       std::vector<std::string> recipients, const std::string& conversation,
                                       MlsConversation& group, crypto::ByteView payload, Widen widen) {
  std::uint32_t& count = state.rich.gaps[conversation];
  if (count > kWidenAfter && widen == Widen::when_due) {
    count = 0;
    recipients = zolt_client::recipients(state, group);
  } else if (count < UINT32_MAX) {
    ++count;
  }
  if (auto fresh = leave_old_sending_state(state, api, group); !fresh) return fresh;
  SentAgain again(state, conversation, payload);
  auto ct = group.encrypt(again.payload());
  if (!ct) return std::unexpected(Error::from_core_text(std::move(ct.error())));
  again.keep(group, *ct);
  auto taken = state.snapshot();
  if (!taken) {
    again.not_sent();
    return std::unexpected(std::move(taken.error()));
  }
  // The advanced group on disk first: the message leaves without the lock where the operation
  // allows it, the disk is waited on without it too, and the group is read again after.
  const sealed::Prepared out = sealed::prepare(group, std::move(recipients));
  bool released = false;
  auto sent = network_wait_written(state, std::move(*taken), released,
                                   [&] { return sealed::deliver(api, out, *ct); });
  if (released)
    if (auto reread = group.reload(); !reread)
      log::warn(kRichTarget,
                "conversation " + conversation + ": reading the group again: " + reread.error().text);
  std::expected<void, Error> result;
  if (!sent)
    result = std::unexpected(std::move(sent.error()));
  else
    result = std::move(*sent);
  again.settle(result);
  return result;
}

std::vector<std::string> own_sync_recipients(const State& state, const MlsConversation& group) {
  std::vector<std::string> out;
  const std::string me = state.my_user_id();
  if (me.empty()) return out;
  for (auto& m : group.members())
    if (m != state.device_id && user_id_or_empty(m) == me) out.push_back(std::move(m));
  return out;
}

void own_device_sync(State& state, const net::Client& api, std::string_view kind, nlohmann::json data,
                     std::optional<std::string_view> conversation) {
  std::vector<std::string> candidates;
  if (conversation) candidates.emplace_back(*conversation);
  for (auto& id : state.active_conversations()) candidates.push_back(std::move(id));
  for (const auto& id : candidates) {
    if (auto group = load_group(state, id); !group || own_sync_recipients(state, **group).empty()) continue;
    // In the conversation's turn, like every sender into it: a text typed before this record
    // leaves before it, and the group is not advanced under a sender's feet. The named
    // conversation is waited for (the record is about it); another one whose sender is at work is
    // passed over for the next. The group is read after the wait.
    ConversationTurn turn(state, id);
    if (conversation && id == *conversation)
      turn.wait();
    else if (!turn.take_if_free())
      continue;
    auto group = load_group(state, id);
    if (!group) continue;
    auto to = own_sync_recipients(state, **group);
    if (to.empty()) continue;
    Payload p{payload::OwnSync{1, std::string(kind), std::move(data), now_ms()}};
    const auto bytes = p.serialize();
    if (auto sent = send_direct(state, api, std::move(to), id, **group, bytes, Widen::never); !sent)
      log::warn(kRichTarget, "own-device sync " + std::string(kind) + ": " + sent.error().to_string());
    return;
  }
}

}  // namespace zolt_client::rich_send
