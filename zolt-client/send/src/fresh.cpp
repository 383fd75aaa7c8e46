// A group whose old sending state this device may have used (its data was put back from an
// earlier copy) leaves it before anything else is sent into it.
#include "zolt_client/base/log.hpp"
#include "zolt_client/net/calls.hpp"
#include "zolt_client/send/outgoing.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/age.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_proto/encoding.hpp"

namespace zolt_client::inline send {

std::expected<void, Error> leave_old_sending_state(State& state, const net::Client& api,
                                                   MlsConversation& group) {
  bool released = false;
  if (auto settled = settle_age(state, &released); !settled)
    return std::unexpected(std::move(settled.error()));
  if (released)
    if (auto again = group.reload(); !again)
      return std::unexpected(
          Error::network("the group changed while this device's data was checked: " + again.error().text));
  const std::string id = zolt_proto::hex_encode(group.group_id());
  if (!kOldSendingRecord.stored(state.mls.get(), id)) return {};
  if (must_rejoin(state, id)) return std::unexpected(Error::invalid(std::string(kMustRejoinText)));
  // A commit of this device still waits for the server's answer: it is settled first (the senders
  // send kept handshakes again before this), and the next try makes the fresh one.
  if (group.has_pending_commit())
    return std::unexpected(Error::network("a change of the group's members is still to be sent"));
  const std::uint64_t epoch = group.epoch();
  auto commit = group.self_update();
  if (!commit) return std::unexpected(Error::from_core_text(std::move(commit.error())));
  auto sent = send_handshake(state, api, group, recipients(state, group), *commit);
  if (sent) {
    kOldSendingRecord.erase(state.mls.get(), id);
    log::debug(kSendTarget, "conversation " + id + ": left its old sending state in epoch " +
                                std::to_string(epoch) + " for a fresh one");
    return {};
  }
  if (sent.error().kind() != Error::Kind::Conflict) return sent;
  // Another commit holds this epoch. Sent to this device, it waits in the inbox until the round
  // has applied it (the next try commits in the epoch after it); with nothing waiting there, an
  // earlier run of this device applied it, or made it, and the copy this state holds can no
  // longer follow the group.
  auto inbox = network_wait(state, released, [&] { return net::fetch_inbox(api, 0); });
  if (released)
    if (auto again = group.reload(); !again)
      return std::unexpected(
          Error::network("the group changed while its inbox was read: " + again.error().text));
  if (!inbox || !inbox->items.empty() || group.epoch() != epoch)
    return std::unexpected(
        Error::network("this device's fresh keys for the conversation wait for what the server "
                       "holds for this device"));
  log::warn(kSendTarget, "conversation " + id + ": the group went on without this device's copy of it");
  (void)state.mls->forget_conversation(group);
  forget_handshakes(state, id);
  kOldSendingRecord.write(state.mls.get(), OldSending{true}, id);
  if (auto conv = state.conversations.find(id); conv != state.conversations.end())
    conv->second.alert = std::string(kMustRejoinText);
  if (auto saved = state.save(); !saved)
    log::warn(kSendTarget, "conversation " + id +
                               ": keeping that it waits to be added again: " + saved.error().to_string());
  return std::unexpected(Error::invalid(std::string(kMustRejoinText)));
}

}  // namespace zolt_client::inline send
