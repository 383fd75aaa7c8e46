#include "zolt_client/restore/restore.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "crypto/crypto.hpp"
#include "zolt_client/backup/keys.hpp"
#include "zolt_client/backup/phrase.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_client/linking/import.hpp"
#include "zolt_client/net/calls.hpp"
#include "zolt_client/net/http.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_proto/clock.hpp"
#include "zolt_proto/encoding.hpp"
#include "zolt_proto/texts.hpp"

namespace zolt_client::restore {
namespace {

constexpr log::Target kRestoreTarget("restore");
constexpr std::size_t kMaxRecipients = 1000;

struct Candidate {
  std::string conversation;
  std::vector<std::string> members;
};

// Every member device but this one, once each, the smallest identities first.
std::vector<std::string> recipients(const net::Client& api, const State& state,
                                    const std::vector<std::string>& members) {
  std::vector<std::string> to;
  for (const std::string& account : members) {
    auto devices = network_wait(state, [&] { return net::account_devices(api, account); });
    if (!devices) {
      log::warn(kRestoreTarget, "restore: devices of " + account + ": " + devices.error().to_string());
      continue;
    }
    for (const auto& d : devices->devices)
      if (d.device != state.device_id) to.push_back(d.device);
  }
  std::sort(to.begin(), to.end());
  to.erase(std::unique(to.begin(), to.end()), to.end());
  if (to.size() > kMaxRecipients) to.resize(kMaxRecipients);
  return to;
}

}  // namespace

std::expected<RestoreSummary, Error> from_backup(State& state, const net::Client& api,
                                                 std::string_view phrase) {
  auto words = backup::parse_phrase(phrase);
  if (!words) return std::unexpected(std::move(words.error()));
  auto keys = backup::derive_keys(*words);
  if (!keys) return std::unexpected(std::move(keys.error()));
  const std::string account = state.my_user_id();

  // Where the caller allows it, the requests wait without the lock: nothing read from the state
  // is held across them.
  auto reply =
      network_wait(state, [&] { return net::signed_raw(api, "GET", "/v1/backup", crypto::Bytes{}); });
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->status == 404) return std::unexpected(Error::invalid(account + " has no backup"));
  if (!net::is_success(reply->status)) return std::unexpected(net::check_response(*reply));
  if (reply->body_failed) return std::unexpected(Error::network("the backup could not be read whole"));

  auto opened = backup::open(keys->enc, account, reply->body);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto plain = Plain::from_json(*opened);
  if (!plain) return std::unexpected(Error::protocol("backup contents"));
  // Letter case counts: the file must name exactly the account signed in here.
  if (plain->v != 1 || plain->account != account || plain->bundle.v != 1)
    return std::unexpected(Error::protocol("backup is for another account or a newer version"));

  std::vector<Candidate> candidates;
  for (const auto& [id, info] : plain->bundle.conversations)
    if (info.active) candidates.push_back(Candidate{id, info.members});
  const std::uint64_t created = plain->created;

  // The file opened under this account's phrase and names this account: only the account's own
  // devices could have made it, so its pins and verified marks count.
  auto imported = linking::import_bundle(state, std::move(plain->bundle), linking::Origin::own_device);
  if (!imported) return std::unexpected(std::move(imported.error()));
  if (auto set = backup::set_phrase(state.backup, &*words); !set)
    return std::unexpected(std::move(set.error()));
  state.backup.announced.clear();
  // The server holds the file under this very key: no earlier key has to vouch for it, and
  // nothing is held under a phrase whose upload was left unsettled.
  state.backup.rotation_sig.reset();
  state.backup.unsettled.reset();
  if (auto saved = state.save(); !saved) return std::unexpected(std::move(saved.error()));

  RestoreSummary summary{imported->conversations, imported->messages, 0, created};
  for (const Candidate& c : candidates) {
    if (load_group(state, c.conversation)) continue;  // this device is in the group already
    Rejoin request;
    request.conversation = c.conversation;
    request.attestation = state.attestation;
    request.sig = zolt_proto::b64_encode(crypto::ed25519_sign(
        keys->signing.seed, zolt_proto::rejoin_message(c.conversation, state.attestation)));
    std::vector<std::string> to = recipients(api, state, c.members);
    if (to.empty()) continue;
    const std::vector<std::uint8_t> payload = request.to_payload();
    if (network_wait(state, [&] { return net::send(api, std::move(to), payload); }))
      ++summary.rejoin_requested;
  }

  state.backup.last = zolt_proto::unix_now();
  state.backup.checked = zolt_proto::unix_now();
  if (auto saved = state.save(); !saved) return std::unexpected(std::move(saved.error()));
  return summary;
}

}  // namespace zolt_client::restore
