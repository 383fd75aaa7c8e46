#pragma once
// Devices in groups for the sync tests: groups whose Welcome waits in the members' inboxes, texts
// sent into them, the inbox as the server holds it, and the stored messages.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.hpp"
#include "zolt_client/net/calls.hpp"
#include "zolt_client/records/payload/events.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_core/conversation.hpp"
#include "zolt_proto/encoding.hpp"

namespace integration {

// `owner` makes a group with one device of each member and sends them the Welcome; the members
// join in their own rounds.
inline crypto::Bytes invite(const Device& owner, const std::vector<const Device*>& members) {
  namespace net = zolt_client::net;
  std::vector<crypto::Bytes> packages;
  std::vector<std::string> to;
  for (const Device* m : members) {
    auto claimed = net::claim_key_packages(owner.client(), m->state().my_user_id(), m->id());
    EXPECT_TRUE(claimed && claimed->devices.size() == 1);
    if (!claimed || claimed->devices.empty()) return {};
    packages.push_back(*zolt_proto::b64_decode(claimed->devices[0].key_package));
    to.push_back(m->id());
  }
  auto& core = owner.mls->core();
  auto group = core.create_conversation();
  auto commit = group->add_members(core, packages);
  EXPECT_TRUE(commit && commit->welcome);
  if (!commit || !commit->welcome) return {};
  const crypto::Bytes id = group->group_id();
  auto sent = net::send(owner.client(), to, *commit->welcome,
                        net::GroupEpoch{zolt_proto::b64_encode(id), commit->epoch});
  EXPECT_TRUE(sent) << sent.error().to_string();
  EXPECT_TRUE(group->merge_pending(core));
  add_active_conversation(owner.state(), id);
  return id;
}

inline void send_text(const Device& from, crypto::ByteView group_id, const std::vector<const Device*>& to,
                      std::string_view text) {
  auto group = *from.mls->core().conversation(group_id);
  auto ct = group.encrypt(from.mls->core(), crypto::view(text));
  ASSERT_TRUE(ct) << ct.error().display();
  std::vector<std::string> ids;
  for (const Device* d : to) ids.push_back(d->id());
  auto sent = zolt_client::net::send(from.client(), ids, *ct);
  ASSERT_TRUE(sent) << sent.error().to_string();
}

// The items waiting for the device, as the server holds them.
inline nlohmann::json waiting_items(const TestServer& server, const Device& d) {
  auto items = server.admin("GET", "/inbox?device=" + zolt_client::net::percent_encode(d.id()));
  EXPECT_TRUE(items) << items.error();
  return items && (*items)["items"].is_array() ? (*items)["items"] : nlohmann::json::array();
}
inline std::size_t waiting(const TestServer& server, const Device& d) {
  return waiting_items(server, d).size();
}

// Every stored message's text, conversation by conversation.
inline std::vector<std::string> texts(const Device& d) {
  std::vector<std::string> out;
  d.state().messages.for_each([&](const std::string&, const auto& m) { out.push_back(m.body); });
  return out;
}

// Decrypts through the device's engine, as the messaging layer would; a text becomes a stored
// message, so what was applied travels with the state file.
[[nodiscard]] inline std::expected<std::vector<zolt_client::ClientEvent>, zolt_client::Error>
process_with_engine(zolt_client::State& state, const zolt_client::net::Client&, std::string_view id,
                    crypto::ByteView bytes) {
  using zolt_client::ClientEvent;
  using zolt_client::Error;
  auto group_id = zolt_proto::hex_decode(id);
  if (!group_id) return std::unexpected(Error::not_found());
  auto group = state.mls->conversation(*group_id);
  if (!group) return std::unexpected(Error::from_core_text(std::move(group.error())));
  auto processed = (*group)->process(bytes);
  if (!processed) return std::unexpected(Error::from_core_text(std::move(processed.error())));
  std::vector<ClientEvent> events;
  if (processed->kind == zolt_client::MlsProcessed::Kind::application) {
    zolt_client::Message m;
    m.id = zolt_client::random_hex(8);
    m.from = processed->sender;
    m.body = text_of(processed->plaintext);
    state.messages.append(std::string(id), std::move(m));
    events.push_back(ClientEvent{ClientEvent::Conversation{std::string(id)}});
  } else {
    state.refresh_members(id, **group);
  }
  return events;
}

}  // namespace integration
