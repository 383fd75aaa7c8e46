/*
 * Moves a device's waiting inbox items into its state and reports what came of them. Two loops do
 * this: drain hands the bytes straight to the MLS engine and returns plaintexts and a commit
 * count, while sync goes through the client's own handlers and returns their events. Both take the
 * items off the server, so a test that wants the number pending asks waiting() first. Both end
 * with a save, and a restart sees nothing that was not saved. Failures are recorded in the result
 * or as test failures, and the helpers then return something empty that callers check.
 */
#include "harness.hpp"

#include "zolt_client/engine/mls_core.hpp"
#include "zolt_client/messaging/asks.hpp"
#include "zolt_client/messaging/findings.hpp"
#include "zolt_client/net/request.hpp"
#include "zolt_client/state/client.hpp"
#include "zolt_client/state/database.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/state/state_file.hpp"
#include "zolt_core/engine.hpp"
#include "zolt_proto/encoding.hpp"

namespace messaging_test {

namespace zc = zolt_client;

std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// An item that fails is noted in errors and the loop goes on, so one bad item does not hide those
// behind it. A failed inbox request ends the call early, before the save.
Drained drain(Device& device) {
  Drained out;
  auto items = integration::take_inbox(device);
  if (!items) {
    out.errors.push_back("inbox: " + items.error().to_string());
    return out;
  }
  zc::State& state = device.state();
  for (const auto& item : *items) {
    auto bytes = zolt_proto::b64_decode(item.payload);
    if (!bytes) {
      out.errors.push_back("not base64");
      continue;
    }
    auto kind = zolt_core::group_id_of(*bytes);
    if (std::holds_alternative<zolt_core::MessageKind::Welcome>(kind.value)) {
      auto joined = state.mls->join(*bytes);
      if (!joined) {
        out.errors.push_back("join: " + joined.error().text);
        continue;
      }
      // Conversations are keyed by the group id in hex, the same form in which sync() names the
      // group to its handler.
      const std::string id = zolt_proto::hex_encode((*joined)->group_id());
      // The engine's join knows nothing of the conversations map, so the entry is made by hand
      // here; in sync() the Welcome goes to join_welcome instead.
      auto& conv = state.conversations[id];
      conv.id = id;
      conv.active = true;
      state.refresh_members(id, **joined);
      out.conversations.push_back(id);
      continue;
    }
    const auto* group_kind = std::get_if<zolt_core::MessageKind::Group>(&kind.value);
    if (!group_kind) {
      out.errors.push_back("not an MLS message");
      continue;
    }
    auto group = state.mls->conversation(group_kind->group_id);
    if (!group) {
      out.errors.push_back("group: " + group.error().text);
      continue;
    }
    auto processed = (*group)->process(*bytes);
    if (!processed) {
      out.errors.push_back(processed.error().text);
      continue;
    }
    if (processed->kind == zc::MlsProcessed::Kind::application)
      out.texts.emplace_back(processed->plaintext.begin(), processed->plaintext.end());
    else
      ++out.commits;
  }
  if (auto saved = state.save(); !saved) out.errors.push_back("save: " + saved.error().to_string());
  return out;
}

// Unlike drain, items that are not base64 or are neither a Welcome nor a group message are passed
// over without an error. An empty errors list therefore says that the handlers accepted what they
// were given, not that each item was understood.
Synced sync(Device& device) {
  Synced out;
  auto items = integration::take_inbox(device);
  if (!items) {
    out.errors.push_back("inbox: " + items.error().to_string());
    return out;
  }
  zc::State& state = device.state();
  for (const auto& item : *items) {
    auto bytes = zolt_proto::b64_decode(item.payload);
    if (!bytes) continue;
    auto kind = zolt_core::group_id_of(*bytes);
    std::expected<std::vector<zc::ClientEvent>, Error> got;
    if (std::holds_alternative<zolt_core::MessageKind::Welcome>(kind.value)) {
      got = zc::join_welcome(state, device.client(), *bytes);
    } else if (const auto* g = std::get_if<zolt_core::MessageKind::Group>(&kind.value)) {
      got = zc::findings::process_group_message(state, device.client(), zolt_proto::hex_encode(g->group_id),
                                                *bytes);
    } else {
      continue;
    }
    if (!got) {
      out.errors.push_back(got.error().to_string());
      continue;
    }
    out.events.insert(out.events.end(), got->begin(), got->end());
  }
  // Saved before the kept asks are sent, and a failed save is reported without holding them back.
  // Their events come after those of the items.
  if (auto saved = state.save(); !saved) out.errors.push_back("save: " + saved.error().to_string());
  // The join requests' posts the items kept, as the round sends them after its items.
  auto sent = zc::send_kept_asks(state, device.client());
  out.events.insert(out.events.end(), sent.begin(), sent.end());
  return out;
}

// Accepts either answer shape, an object with an "items" array or the bare array. A failed request
// gives 0 but also records a test failure, so it cannot pass for an empty inbox.
std::size_t waiting(const TestServer& server, const Device& device) {
  auto inbox = server.admin("GET", "/inbox?device=" + zc::net::percent_encode(device.id()));
  EXPECT_TRUE(inbox) << inbox.error();
  if (!inbox) return 0;
  const auto& items = inbox->is_object() && inbox->contains("items") ? (*inbox)["items"] : *inbox;
  return items.is_array() ? items.size() : 0;
}

// Reads the state file of the running device, so changes made since its last save are missing from
// the result. The device id and the signature key are taken from the old device's memory and are
// needed to restore the engine.
Device restart(const TestServer& server, Device& device) {
  const zc::State& before = device.state();
  Device again;
  // Two layers to check: the outer one fails when reading failed, and the inner one is empty when
  // there is no state file.
  auto plaintext = zc::read_saved_state(*before.file);
  EXPECT_TRUE(plaintext && *plaintext) << (plaintext ? "no state file" : plaintext.error().to_string());
  if (!plaintext || !*plaintext) return again;
  const std::string id = before.device_id;
  const crypto::Bytes key = before.mls->signature_public_key();
  std::shared_ptr<zc::CoreMls> engine;
  auto restored = zc::restore_state(
      **plaintext, *before.file,
      [&](crypto::ByteView blob) -> std::expected<std::shared_ptr<zc::MlsAccess>, zc::MlsError> {
        auto e = zc::CoreMls::restore(id, key, blob);
        if (!e) return std::unexpected(e.error());
        // Kept aside because restore_state is handed the engine as the general MlsAccess, while
        // the Device also wants the CoreMls itself. Both pointers share one engine.
        engine = *e;
        return *e;
      });
  EXPECT_TRUE(restored) << restored.error().to_string();
  if (!restored) return again;
  auto handle = zc::ClientHandle::create(std::move(*restored), server.config().api);
  EXPECT_TRUE(handle) << handle.error().to_string();
  if (!handle) return again;
  again.handle = std::move(*handle);
  again.mls = engine;
  again.dir = device.dir;
  return again;
}

std::unique_ptr<zc::MlsConversation> group_of(Device& device, const std::string& conversation) {
  auto id = zolt_proto::hex_decode(conversation);
  EXPECT_TRUE(id) << conversation;
  if (!id) return nullptr;
  auto group = device.state().mls->conversation(*id);
  EXPECT_TRUE(group) << device.id() << ": " << group.error().text;
  // A null result comes with a recorded failure but does not stop the test; callers assert on it
  // before using the group.
  return group ? std::move(*group) : nullptr;
}

Device Messaging::enroll(const std::string& account, const char* device, int key_packages) {
  return integration::enroll_or_fail(*server, account, device, key_packages);
}

}  // namespace messaging_test
