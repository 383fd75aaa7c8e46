#include "zolt_client/backup/rejoin.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "crypto/crypto.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_client/kt/monitor.hpp"
#include "zolt_client/net/calls.hpp"
#include "zolt_client/send/keys.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_proto/ed25519.hpp"
#include "zolt_proto/encoding.hpp"
#include "zolt_proto/identity.hpp"
#include "zolt_proto/records.hpp"
#include "zolt_proto/texts.hpp"

namespace zolt_client::backup {
namespace {

constexpr log::Target kRejoinTarget("backup");

bool same_attestation(const zolt_proto::SignedAttestation& a, const zolt_proto::SignedAttestation& b) {
  return a.body == b.body && a.kid == b.kid && a.sig == b.sig;
}

// One request: nothing when done or when the device is a member already (with the `members`
// event when it was added), else why not. `kept` tells that this request's commit (with its
// Welcome) waits in the state to be sent again, `busy` that another sender held the conversation.
std::expected<std::vector<ClientEvent>, Error> grant_rejoin(State& state, const net::Client& api,
                                                            const Rejoin& request,
                                                            const KeyPackageClaim& claim, bool& kept,
                                                            bool& busy) {
  auto conv = state.conversations.find(request.conversation);
  if (conv == state.conversations.end() || !conv->second.active) return std::unexpected(Error::not_found());
  auto body = zolt_proto::Attestation::from_json(request.attestation.body);
  if (!body) return std::unexpected(Error::protocol("attestation"));
  const std::string device = body->device_id();
  auto user = zolt_proto::user_id_of(device);
  if (!user) return std::unexpected(Error::from_proto(user.error()));

  auto announced = conv->second.recovery.find(*user);
  if (announced == conv->second.recovery.end())
    return std::unexpected(Error::security(*user + " never announced a recovery key in this conversation"));
  auto key = zolt_proto::b64_decode(announced->second);
  if (!key) return std::unexpected(Error::from_proto(key.error()));
  if (key->size() != crypto::kEd25519Public || !zolt_proto::ed25519_point_valid(*key))
    return std::unexpected(Error::protocol("recovery key"));
  auto sig = zolt_proto::b64_decode(request.sig);
  if (!sig) return std::unexpected(Error::from_proto(sig.error()));
  if (sig->size() != crypto::kEd25519Signature) return std::unexpected(Error::protocol("signature"));
  if (!crypto::ed25519_verify(*key, zolt_proto::rejoin_message(request.conversation, request.attestation),
                              *sig))
    return std::unexpected(
        Error::security("rejoin request for " + device + " is not signed by " + *user + "'s recovery key"));

  // A sender of the conversation is at work: the request waits for a later pass, untouched.
  ConversationTurn turn(state, request.conversation);
  if (!turn.take_if_free()) {
    busy = true;
    return std::unexpected(Error::network("the conversation is busy"));
  }
  auto group = load_group(state, request.conversation);
  if (!group) return std::unexpected(std::move(group.error()));
  // A commit of an earlier round whose answer was lost is settled first: once merged, its Welcome
  // goes out behind it and the device is a member.
  bool settled = false;
  if (has_unsent_handshakes(state, **group)) {
    auto resent = resend_handshakes(state, api, **group);
    state.refresh_members(request.conversation, **group);
    if (!resent) {
      kept = has_unsent_handshakes(state, **group);
      return std::unexpected(std::move(resent.error()));
    }
    settled = true;
  }
  const std::vector<std::string> members = (*group)->members();
  if (std::find(members.begin(), members.end(), device) != members.end()) {
    state.backup.record_granted(request);
    if (!settled) return std::vector<ClientEvent>{};
    // Added by the settled commit (of this request, or another device's that this one saw).
    return std::vector<ClientEvent>{ClientEvent{
        ClientEvent::Members{request.conversation, state.conversations.at(request.conversation).members}}};
  }
  // A signed request lets its device in once: a device removed since stays out, however often
  // the request comes again.
  if (state.backup.was_granted(request))
    return std::unexpected(
        Error::security(device + " was added back by this rejoin request before and is not added again"));
  // Only a device of an account still in the group comes back: an account that left or was
  // removed is not let in again by its recovery key, and the workspace rules, which judge the
  // accounts a commit adds, have nothing to judge in a new device of a member.
  if (std::none_of(members.begin(), members.end(),
                   [&](const std::string& m) { return user_id_or_empty(m) == *user; }))
    return std::unexpected(Error::security(*user + " is no longer a member of this conversation"));

  auto listed = network_wait(state, [&] { return net::account_devices(api, *user); });
  if (!listed) return std::unexpected(std::move(listed.error()));
  auto record = std::find_if(listed->devices.begin(), listed->devices.end(),
                             [&](const net::DeviceRecord& r) { return r.device == device; });
  if (record == listed->devices.end()) return std::unexpected(Error::security(device + " is not enrolled"));
  if (!same_attestation(record->attestation, request.attestation))
    return std::unexpected(Error::security(device + "'s rejoin request does not match its enrollment"));
  if (auto checked = verify_attestation(state, api, device, request.attestation); !checked)
    return std::unexpected(std::move(checked.error()));
  if (!kt::check_inclusion(state, api, request.attestation))
    return std::unexpected(Error::network(device + " is not in the key-transparency log yet"));

  auto package = claim(state, api, *user, device);
  if (!package) return std::unexpected(std::move(package.error()));
  // The checks' waits may have released the lock: the commit is made on the group as stored now,
  // and a device the round let in meanwhile is not added twice.
  if (releases_at_network(state)) {
    if (auto again = (*group)->reload(); !again)
      return std::unexpected(Error::from_core_text(std::move(again.error())));
    const std::vector<std::string> now = (*group)->members();
    if (std::find(now.begin(), now.end(), device) != now.end()) {
      state.backup.record_granted(request);
      return std::vector<ClientEvent>{};
    }
  }
  const std::vector<std::string> to = recipients(state, **group);
  auto commit = (*group)->add_members({std::move(*package)});
  if (!commit) return std::unexpected(Error::from_core_text(std::move(commit.error())));
  auto sent = send_handshake(state, api, **group, to, *commit, {device});
  // The group holds the device from the merge on, whether or not its Welcome went out.
  state.refresh_members(request.conversation, **group);
  if (!sent) {
    kept = has_unsent_handshakes(state, **group);
    return std::unexpected(std::move(sent.error()));
  }
  state.backup.record_granted(request);
  if (auto saved = state.save(); !saved) return std::unexpected(std::move(saved.error()));
  return std::vector<ClientEvent>{ClientEvent{
      ClientEvent::Members{request.conversation, state.conversations.at(request.conversation).members}}};
}

}  // namespace

std::vector<ClientEvent> process_rejoins(State& state, const net::Client& api, const KeyPackageClaim& claim) {
  std::vector<ClientEvent> events;
  // The queue stays in the state while it is worked, each request in its place until it is
  // settled (the saves of a commit on the way write it so); `at` is the first one not yet worked.
  std::vector<Rejoin>& queue = state.backup.rejoins;
  std::size_t at = 0;
  const std::size_t pass = queue.size();
  for (std::size_t n = 0; n < pass && at < queue.size(); ++n) {
    const Rejoin request = queue[at];
    bool kept = false, busy = false;
    auto granted = grant_rejoin(state, api, request, claim, kept, busy);
    if (busy) {
      ++at;
      continue;
    }
    if (granted) {
      events.insert(events.end(), std::make_move_iterator(granted->begin()),
                    std::make_move_iterator(granted->end()));
      queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(at));
      continue;
    }
    // Worth another round: the server did not answer, the group moved on under this commit, or
    // the commit waits to be sent again (its Welcome behind it).
    const Error::Kind kind = granted.error().kind();
    if (kind == Error::Kind::Network || kind == Error::Kind::Conflict || kept)
      if (auto again = request.retried()) {
        queue[at++] = std::move(*again);
        continue;
      }
    log::warn(kRejoinTarget,
              "rejoin request for " + request.conversation + " refused: " + granted.error().to_string());
    queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(at));
  }
  if (auto saved = state.save(); !saved)
    log::warn(kRejoinTarget, "rejoin: save: " + saved.error().to_string());
  return events;
}

}  // namespace zolt_client::backup
