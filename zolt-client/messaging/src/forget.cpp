#include "zolt_client/messaging/forget.hpp"

#include <algorithm>

#include "membership.hpp"
#include "receive_target.hpp"
#include "zolt_client/base/client_record.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_client/base/mls.hpp"
#include "zolt_client/records/payload/payload.hpp"
#include "zolt_client/rich_send/direct.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_proto/encoding.hpp"

namespace zolt_client::inline messaging {
namespace {

// The ids of the conversations whose leave waits, kept in the engine's store so they are saved
// with the state.
constexpr ClientRecord<std::vector<std::string>> kLeavingRecord("leaving", kReceiveTarget, "pending leaves");

std::vector<std::string> load_leaving(const State& state) {
  return kLeavingRecord.read_or_empty(state.mls.get());
}

void store_leaving(State& state, const std::vector<std::string>& list) {
  kLeavingRecord.write(state.mls.get(), list);
}

void set_pending(State& state, const std::string& id, bool pending) {
  std::vector<std::string> list = load_leaving(state);
  const bool held = std::ranges::find(list, id) != list.end();
  if (held == pending) return;
  if (pending)
    list.push_back(id);
  else
    std::erase(list, id);
  store_leaving(state, list);
}

// The group and what it keeps for this device go.
void drop_group(State& state, MlsConversation& group, const std::string& id) {
  (void)state.mls->forget_conversation(group);
  forget_handshakes(state, id);
}

// Posts the leave in the conversation's group and deletes the group once it went out; when it
// could not be posted the group stays and the leave is pending. Whether the leave went out.
//
// In the conversation's turn: a commit of a sender at work there is answered before the leave
// goes in. With `wait_turn` the leave waits for it; without (the round, which waits for no
// sender), a turn held by another sender leaves the leave pending for a later round.
bool leave_group(State& state, const net::Client& api, const std::string& id, MlsConversation* carrier,
                 bool wait_turn) {
  if (!state.mls) return false;
  ConversationTurn turn(state, id);
  if (wait_turn) {
    turn.wait();
  } else if (!turn.take_if_free()) {
    if (auto group = load_group(state, id); group && (*group)->active()) {
      set_pending(state, id, true);
      return false;
    }
  }
  std::unique_ptr<MlsConversation> loaded;
  if (!carrier) {
    auto group = load_group(state, id);
    if (!group) return false;
    loaded = std::move(*group);
    carrier = loaded.get();
  }
  if (!carrier->active()) {
    drop_group(state, *carrier, id);
    return false;
  }
  auto posted = post_to_conversation(state, api, *carrier, Payload{Payload::Leave{}}.serialize());
  if (!posted) {
    log::warn(kReceiveTarget, "leave: conversation " + id + ": " + posted.error().to_string());
    set_pending(state, id, true);
    return false;
  }
  drop_group(state, *carrier, id);
  return true;
}

}  // namespace

std::expected<void, Error> forget_conversation(State& state, const net::Client& api,
                                               std::string_view conversation_id) {
  const std::string id(conversation_id);
  if (!zolt_proto::hex_decode(id)) return std::unexpected(Error::not_found());
  const bool posted = leave_group(state, api, id, nullptr, true);
  purge_conversation(state, id, leave_pending(state, id));
  // Removed first, so the record travels through another conversation.
  if (!posted) rich_send::own_device_sync(state, api, "conv_forget", nlohmann::json{{"conversation", id}});
  return state.save();
}

std::vector<ClientEvent> leave_for_own_device(State& state, const net::Client& api,
                                              std::string_view conversation_id, MlsConversation* carrier) {
  const std::string id(conversation_id);
  (void)leave_group(state, api, id, carrier, false);
  purge_conversation(state, id, leave_pending(state, id));
  return {ClientEvent{ClientEvent::Removed{id}}};
}

bool leave_pending(const State& state, std::string_view conversation_id) {
  if (!leaves_pending(state)) return false;
  const std::vector<std::string> list = load_leaving(state);
  return std::ranges::find(list, conversation_id) != list.end();
}

bool leaves_pending(const State& state) {
  return kLeavingRecord.stored(state.mls.get());
}

void follow_left_group(State& state, std::string_view conversation_id, crypto::ByteView message) {
  const std::string id(conversation_id);
  auto group = load_group(state, id);
  if (!group) return;
  auto processed = (*group)->process(message);
  if (!processed) return;  // an application message of the others, or one this device cannot read
  if (processed->kind == MlsProcessed::Kind::removed) {
    drop_group(state, **group, id);
    set_pending(state, id, false);
  }
}

std::vector<ClientEvent> retry_leaves(State& state, const net::Client& api) {
  const std::vector<std::string> list = load_leaving(state);
  if (list.empty()) return {};
  std::vector<std::string> still;
  for (const auto& id : list) {
    if (state.conversations.contains(id)) continue;  // joined again since: nothing to leave
    // In the conversation's turn, never waiting for it: a sender at work there is answered
    // before the leave goes in, and a later round tries it again.
    ConversationTurn turn(state, id);
    if (!turn.take_if_free()) {
      still.push_back(id);
      continue;
    }
    auto group = load_group(state, id);
    if (!group) continue;
    if (!(*group)->active()) {
      drop_group(state, **group, id);
      continue;
    }
    auto posted = post_to_conversation(state, api, **group, Payload{Payload::Leave{}}.serialize());
    if (!posted) {
      log::warn(kReceiveTarget, "leave: conversation " + id + ": " + posted.error().to_string());
      // Nothing else can make it go out; only a passing failure is tried again.
      if (posted.error().is_retryable()) still.push_back(id);
      continue;
    }
    drop_group(state, **group, id);
  }
  if (still == list) return {};
  // Only what this pass settled goes: a leave added while a post waited (the lock released) stays.
  std::vector<std::string> left = load_leaving(state);
  std::erase_if(left, [&](const std::string& id) {
    return std::ranges::find(list, id) != list.end() && std::ranges::find(still, id) == still.end();
  });
  store_leaving(state, left);
  if (auto saved = state.save(); !saved)
    log::warn(kReceiveTarget, "leave: save: " + saved.error().to_string());
  return {};
}

}  // namespace zolt_client::inline messaging
