#include "zolt_client/state_ops/echoes.hpp"

#include <algorithm>

#include "crypto/crypto.hpp"
#include "zolt_client/base/client_record.hpp"
#include "zolt_client/state/governance.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_proto/encoding.hpp"

namespace zolt_client::inline state_ops {
namespace {

struct Awaited {
  std::string id;      // the text's message id
  std::string team;    // the workspace that governs the conversation
  std::string digest;  // hex of SHA-256 of the encrypted message
  // Its copy came back after this device's removal before the text joined the list (its send
  // still waiting for the answer): told once it joins.
  bool out = false;

  static constexpr auto json_table() {
    using jsonrec::field;
    return jsonrec::record<Awaited>("Awaited", field("id", &Awaited::id), field("team", &Awaited::team),
                                    field("digest", &Awaited::digest),
                                    field("out", &Awaited::out).or_default());
  }
};

// Keyed by the conversation id.
constexpr ClientRecord<std::vector<Awaited>> kAwaited("copies/", "state_ops", "own texts' copies awaited");
constexpr std::size_t kMaxAwaited = 64;

std::string digest_of(crypto::ByteView message) {
  return zolt_proto::hex_encode(crypto::sha256(message));
}

// Whether this account was out of the conversation when its copy came back, as the others judge
// a text: the conversation, or the workspace group, took this device out, or the log bans it. A
// workspace this device left is not judged here.
std::optional<bool> out_of(const State& state, std::string_view conversation, const std::string& team) {
  auto c = state.conversations.find(std::string(conversation));
  if (c == state.conversations.end()) return std::nullopt;
  if (!c->second.active) return true;
  auto w = state.conversations.find(team);
  if (w == state.conversations.end()) return std::nullopt;
  if (!w->second.active) return true;
  const LogState* st = state::state_of(state, team);
  return st && st->bans.contains(state.my_user_id());
}

}  // namespace

bool texts_come_back(const State& state, std::string_view conversation) {
  return state::team_of_conversation(state, conversation).kind != state::Governed::Kind::none;
}

void await_copy(State& state, std::string_view conversation, std::string_view id, crypto::ByteView message) {
  const state::Governed governed = state::team_of_conversation(state, conversation);
  if (governed.kind == state::Governed::Kind::none || !state.mls) return;
  auto awaited = kAwaited.read_or_empty(state.mls.get(), conversation);
  awaited.push_back(Awaited{std::string(id), governed.team, digest_of(message)});
  if (awaited.size() > kMaxAwaited) awaited.erase(awaited.begin(), awaited.end() - kMaxAwaited);
  kAwaited.write(state.mls.get(), awaited, conversation);
}

std::optional<std::vector<ClientEvent>> take_copy(State& state, std::string_view conversation,
                                                  crypto::ByteView message) {
  auto read = kAwaited.read(state.mls.get(), conversation);
  if (!read) return std::nullopt;
  auto& awaited = *read;
  const std::string digest = digest_of(message);
  auto it = std::find_if(awaited.begin(), awaited.end(),
                         [&](const Awaited& a) { return !a.out && a.digest == digest; });
  if (it == awaited.end()) return std::nullopt;
  const Awaited copy = *it;
  // The first copy of the text to come back settles it: a send of it again (after a lost answer)
  // is the same text.
  std::erase_if(awaited, [&](const Awaited& a) { return a.id == copy.id; });
  std::vector<ClientEvent> events;
  if (out_of(state, conversation, copy.team).value_or(false)) {
    if (state.messages.update(conversation, copy.id, [](Message& m) {
          if (m.mine) m.undelivered = std::string(kRemovedBeforeDelivered);
        }))
      events.push_back(ClientEvent{ClientEvent::Receipt{std::string(conversation), {copy.id}}});
    else
      awaited.push_back(Awaited{copy.id, copy.team, "", true});
  }
  if (awaited.size() > kMaxAwaited) awaited.erase(awaited.begin(), awaited.end() - kMaxAwaited);
  kAwaited.write(state.mls.get(), awaited, conversation);
  return events;
}

std::optional<std::string> copy_verdict(State& state, std::string_view conversation, std::string_view id) {
  auto read = kAwaited.read(state.mls.get(), conversation);
  if (!read) return std::nullopt;
  auto& awaited = *read;
  if (std::erase_if(awaited, [&](const Awaited& a) { return a.out && a.id == id; }) == 0) return std::nullopt;
  kAwaited.write(state.mls.get(), awaited, conversation);
  return std::string(kRemovedBeforeDelivered);
}

}  // namespace zolt_client::inline state_ops
