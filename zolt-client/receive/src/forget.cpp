/*
 * Leaves a conversation and erases it from this device: the leave is posted through the group
 * before that group is deleted, and the stored records are purged before the state is saved.
 */
#include "zolt_client/receive/forget.hpp"

#include "membership.hpp"
#include "zolt_client/attach/direct.hpp"
#include "zolt_client/payload/payload.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_proto/encoding.hpp"

namespace zolt_client {

std::expected<void, Error> forget_conversation(State& state, const net::Client& api,
                                               std::string_view conversation_id) {
  const std::string id(conversation_id);
  auto group_id = zolt_proto::hex_decode(id);
  if (!group_id) return std::unexpected(Error::not_found());
  bool posted = false;
  if (state.mls)
    if (auto group = state.mls->conversation(*group_id)) {
      if ((*group)->active())
        posted = post_to_conversation(state, api, **group, Payload{Payload::Leave{}}.serialize()).has_value();
      (void)state.mls->forget_conversation(**group);
    }
  // Also runs when there is no group or it is inactive, because posted then stays false.
  if (!posted) rich::own_device_sync(state, api, "conv_forget", nlohmann::json{{"conversation", id}});
  purge_conversation(state, id);
  return state.save();
}

}  // namespace zolt_client
