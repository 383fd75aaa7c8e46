#include "zolt_client/kt/monitor.hpp"

#include <algorithm>
#include <functional>
#include <map>

#include "zolt_client/base/log.hpp"
#include "zolt_client/net/calls.hpp"
#include "zolt_client/records/kt/records.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_kt/account_monitor.hpp"
#include "zolt_kt/proofs.hpp"
#include "zolt_kt/texts.hpp"
#include "zolt_kt/verifier.hpp"
#include "zolt_proto/clock.hpp"
#include "zolt_proto/identity.hpp"

namespace zolt_client::kt {
namespace {

constexpr log::Target kTarget("kt");
const std::string kSupport(kSupportContact);

struct Check {
  std::string device;
  zolt_proto::SignedAttestation attestation;
  std::string key;  // the key this device is trusted with
};

std::optional<zolt_proto::Attestation> body_of(const zolt_proto::SignedAttestation& a) {
  auto parsed = zolt_proto::Attestation::from_str(a.body);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<std::string> account_of(std::string_view device) {
  auto u = zolt_proto::user_id_of(device);
  if (!u) return std::nullopt;
  return *u;
}

std::string home_of(std::string_view user_id) {
  auto at = user_id.rfind('@');
  return std::string(at == std::string_view::npos ? user_id : user_id.substr(at + 1));
}

Alert key_failed(const std::string& device, const std::string& why) {
  return {account_of(device), device + "'s key failed the key-transparency check (" + why +
                                  "). Compare safety numbers before trusting it."};
}

std::expected<zolt_kt::IndexAnswer, Error> index_of(const net::Client& client,
                                                    const zolt_proto::SignedAttestation& a) {
  return net::signed_json<zolt_kt::IndexAnswer>(
      client, "/v1/kt/index?leaf=" + net::percent_encode(zolt_kt::leaf_key(a)));
}

// The proof that `a` is in the log under the verified head, asked for at that head's size, or the
// reason it is not.
std::optional<std::string> inclusion_failure(const net::Client& client,
                                             const std::optional<zolt_kt::TreeHead>& head,
                                             const zolt_proto::SignedAttestation& a, std::uint64_t index) {
  if (!head) return zolt_kt::verify_leaf_inclusion(head, a, {index, {}}).error().to_string();
  auto bundle = net::get_json<zolt_kt::InclusionBundle>(client, inclusion_path(index, head->size));
  if (!bundle) return bundle.error().to_string();
  auto ok = zolt_kt::verify_leaf_inclusion(head, a, *bundle);
  if (!ok) return ok.error().to_string();
  return std::nullopt;
}

enum class Advance { accepted, unavailable, refused };

// Brings the verifier up to the server's cosigned head, with the consistency proof from the head
// it holds; a head that fails its checks is the alert.
Advance advance(const net::Client& client, zolt_kt::Verifier& verifier, std::vector<Alert>& alerts) {
  auto cosigned = net::get_json<zolt_kt::CosignedTreeHead>(client, "/v1/kt/cosigned");
  if (!cosigned) {
    if (cosigned.error().kind() != Error::Kind::NotFound)
      log::warn(kTarget, "kt: head unavailable: " + cosigned.error().to_string());
    return Advance::unavailable;
  }
  const auto& held = verifier.head;
  std::optional<zolt_kt::ConsistencyBundle> proof;
  if (held && held->size != 0 && held->size < cosigned->head.size) {
    auto fetched = net::get_json<zolt_kt::ConsistencyBundle>(
        client, "/v1/kt/proof/consistency?old=" + std::to_string(held->size) +
                    "&new=" + std::to_string(cosigned->head.size));
    if (!fetched) {
      log::warn(kTarget, "kt: consistency proof unavailable: " + fetched.error().to_string());
      return Advance::unavailable;
    }
    proof = std::move(*fetched);
  }
  if (auto ok = verifier.update(*cosigned, proof); !ok) {
    alerts.push_back(
        {std::nullopt,
         "Key transparency check failed (" + ok.error().to_string() +
             "). The server's key log does not match what this device saw before or is not vouched for by "
             "the independent witnesses. Compare safety numbers before trusting new contacts or new "
             "devices, and tell " +
             kSupport + "."});
    return Advance::refused;
  }
  return Advance::accepted;
}

void save(const State& state) {
  if (auto r = state.save(); !r) log::warn(kTarget, "kt: save: " + r.error().to_string());
}

}  // namespace

std::string inclusion_path(std::uint64_t index, std::uint64_t size) {
  return "/v1/kt/proof/inclusion?index=" + std::to_string(index) + "&size=" + std::to_string(size);
}

std::optional<zolt_kt::WitnessSet> witness_set(const net::Config& config) {
  std::vector<zolt_proto::HomeKey> records;
  for (const auto& [id, key] : config.witnesses) records.push_back({id, key});
  return zolt_kt::witness_set(records, static_cast<std::size_t>(config.witness_quorum));
}

bool auditing(const net::Config& config) {
  return witness_set(config).has_value();
}

namespace {

// The audit itself, over the state's kt records, contacts, home keys and own attestation; `done`
// is called where its records are to be saved.
std::vector<Alert> audit(State& state, const net::Client& client, bool force,
                         const std::function<void(const State&)>& done) {
  std::vector<Alert> alerts;
  KtState& kt = state.kt;
  const std::uint64_t now = zolt_proto::unix_now();
  auto witnesses = witness_set(state.config);
  if (!witnesses) {
    // Off is said once a session, never passed over in silence.
    if (!kt.off_told) alerts.push_back({std::nullopt, std::string(kAuditingOff)});
    kt.off_told = true;
    return alerts;
  }
  const std::uint64_t since = now > kt.last_round ? now - kt.last_round : 0;
  if (!force && since < kMinInterval) return alerts;
  kt.last_round = now;
  const std::optional<std::string> own_user = account_of(state.device_id);

  zolt_kt::Verifier verifier(kt.head, *witnesses);
  if (advance(client, verifier, alerts) != Advance::accepted) return alerts;
  kt.head = verifier.head;
  std::uint64_t size = verifier.head ? verifier.head->size : 0;
  // A proof that fails is asked for once more under a fresh head, consistency-checked against the
  // one held, before anything is said: a server may have answered under a head published since.
  // A fresh head that fails its checks ends the round with its own alert.
  bool refused = false;
  auto prove = [&](const zolt_proto::SignedAttestation& a,
                   std::uint64_t index) -> std::optional<std::string> {
    auto why = inclusion_failure(client, verifier.head, a, index);
    if (!why) return why;
    switch (advance(client, verifier, alerts)) {
      case Advance::refused:
        refused = true;
        return why;
      case Advance::unavailable:
        return why;
      case Advance::accepted:
        break;
    }
    kt.head = verifier.head;
    size = verifier.head ? verifier.head->size : 0;
    return inclusion_failure(client, verifier.head, a, index);
  };

  // What to prove this round: each device with the key it is trusted with.
  std::vector<Check> checks;
  const auto own_body = body_of(state.attestation);
  const std::string own_key = own_body ? own_body->mls_key : std::string();
  if (!kt.checked.contains(checked_entry(state.device_id, own_key)))
    checks.push_back({state.device_id, state.attestation, own_key});
  std::size_t chosen = 0;
  for (const auto& [user, contact] : state.contacts) {
    if (chosen == kContactsPerRound) break;
    bool due = std::any_of(contact.devices.begin(), contact.devices.end(), [&](const auto& d) {
      return !kt.checked.contains(checked_entry(d.first, d.second.mls_key));
    });
    if (!due) continue;
    ++chosen;
    auto devices = net::account_devices(client, user);
    if (!devices) {
      log::warn(kTarget, "kt: devices of " + user + ": " + devices.error().to_string());
      continue;
    }
    for (const auto& record : devices->devices) {
      auto pinned = contact.devices.find(record.device);
      if (pinned == contact.devices.end()) continue;
      const std::string& key = pinned->second.mls_key;
      if (kt.checked.contains(checked_entry(record.device, key))) continue;
      // Proving some attestation of the device says nothing about the key pinned for it.
      auto body = body_of(record.attestation);
      if (!body || body->device_id() != record.device || body->mls_key != key) {
        if (body && body->device_id() == record.device && pinned->second.changed_to == body->mls_key)
          continue;
        alerts.push_back(key_failed(record.device,
                                    "the logged attestation does not carry the key pinned for this device"));
        continue;
      }
      checks.push_back({record.device, record.attestation, key});
    }
  }

  for (const auto& check : checks) {
    const auto body = body_of(check.attestation);
    const std::uint64_t issued = body ? body->issued : 0;
    auto answer = index_of(client, check.attestation);
    if (answer && answer->index < size) {
      if (auto why = prove(check.attestation, answer->index)) {
        if (refused) return alerts;
        alerts.push_back(key_failed(check.device, *why));
      } else {
        kt.checked.insert(checked_entry(check.device, check.key));
      }
    } else if (answer || answer.error().kind() == Error::Kind::NotFound) {
      // `issued` is the peer's: compared without a sum that could wrap.
      if (issued >= state.config.kt_since && now > issued && now - issued > kGraceSeconds) {
        alerts.push_back({account_of(check.device),
                          check.device + "'s key is not in the public key-transparency log. Compare "
                                         "safety numbers before trusting it."});
      }
    } else {
      log::warn(kTarget, "kt: index lookup: " + answer.error().to_string());
    }
  }

  if (!own_user) {
    done(state);
    return alerts;
  }
  if (own_body) kt.known.insert(own_body->auth_key);
  if (!kt.monitor_started) {
    auto own = index_of(client, state.attestation);
    if (!own) {
      log::debug(kTarget, "kt: own leaf not cosigned yet: " + own.error().to_string());
      done(state);
      return alerts;
    }
    kt.monitor_next = std::max(kt.monitor_next, own->index + 1);
    kt.monitor_started = true;
  }

  const std::string own_home = home_of(*own_user);
  const std::string home_member = "\"home\":\"" + own_home + "\"";
  std::map<std::string, std::vector<zolt_proto::HomeKey>> home_keys;
  for (const auto& [home, keys] : state.home_keys) home_keys[home] = keys.keys;
  auto scanner = zolt_kt::AccountMonitor::create(
      *own_user, std::vector<std::string>(kt.known.begin(), kt.known.end()), kt.monitor_next);
  std::size_t proofs_left = kFeedProofsPerRound;
  for (std::size_t page_no = 0; page_no < kFeedPagesPerRound; ++page_no) {
    const std::uint64_t from = scanner.next;
    if (from >= size) break;
    auto page = net::signed_json<std::vector<zolt_kt::LeafItem>>(
        client, "/v1/kt/leaves?from=" + std::to_string(from) + "&limit=" + std::to_string(kFeedPage));
    if (!page) {
      log::warn(kTarget, "kt: leaves: " + page.error().to_string());
      break;
    }
    if (page->empty()) break;
    // A server that sends more than asked gets no more work for it.
    if (page->size() > kFeedPage) page->resize(kFeedPage);
    // Leaves past the verified head cannot be proved under it: they wait for a later head.
    page->erase(
        std::find_if(page->begin(), page->end(), [&](const auto& leaf) { return leaf.index >= size; }),
        page->end());
    if (page->empty()) break;
    // Only leaves before the first one left unproved are scanned; the rest come next round.
    std::size_t proved = page->size();
    for (std::size_t i = 0; i < page->size(); ++i) {
      const auto& leaf = (*page)[i];
      if (leaf.attestation.body.find(home_member) == std::string::npos) continue;
      if (proofs_left == 0) {
        proved = i;
        break;
      }
      --proofs_left;
      if (prove(leaf.attestation, leaf.index)) {
        if (refused) return alerts;
        alerts.push_back(
            {own_user,
             "The key-transparency feed returned an entry that is not in the log. Tell " + kSupport + "."});
        return alerts;
      }
    }
    const bool budget_spent = proved < page->size();
    page->resize(proved);
    if (page->empty()) break;
    // A gap ends the walk, but what was found before it is still reported.
    std::size_t run = 0;
    while (run < page->size() && (*page)[run].index == from + run) ++run;
    std::vector<zolt_kt::LeafItem> consecutive(page->begin(), page->begin() + static_cast<long>(run));
    auto found = scanner.scan(consecutive, home_keys);
    if (found) {
      for (const auto& device : *found) {
        kt.known.insert(device.auth_key);
        alerts.push_back({own_user, "A new device \"" + device.device_id +
                                        "\" was registered for your account (attested " +
                                        std::to_string(device.issued) + ", key " + device.kid +
                                        "). If this wasn't you, change your " + own_home +
                                        " password now and contact " + kSupport + "."});
      }
    }
    if (!found || run < page->size()) {
      std::string why = found ? zolt_kt::KtError(zolt_kt::KtError::Index{(*page)[run].index}).to_string()
                              : found.error().to_string();
      log::warn(kTarget, "kt: monitor: " + why);
      break;
    }
    if (budget_spent) break;
  }
  kt.monitor_next = scanner.next;
  done(state);
  return alerts;
}

}  // namespace

std::vector<Alert> monitor(State& state, const net::Client& client, bool force) {
  const std::uint64_t now = zolt_proto::unix_now();
  const std::uint64_t since = now > state.kt.last_round ? now - state.kt.last_round : 0;
  const bool waits = witness_set(state.config) && (force || since >= kMinInterval);
  if (!waits || !releases_at_network(state)) return audit(state, client, force, save);
  // The audit waits on the network many times: it runs on copies of what it reads, without the
  // lock, and its records are taken back after (the known devices and proved keys merged, since a
  // link offer may add to them meanwhile).
  State view;
  view.device_id = state.device_id;
  view.attestation = state.attestation;
  view.contacts = state.contacts;
  view.home_keys = state.home_keys;
  view.config = state.config;
  view.kt = state.kt;
  bool finished = false;
  std::vector<Alert> alerts;
  {
    LockReleased unlocked(state);
    alerts = audit(view, client, force, [&](const State&) { finished = true; });
  }
  KtState& kt = state.kt;
  kt.head = std::move(view.kt.head);
  kt.monitor_next = view.kt.monitor_next;
  kt.last_round = view.kt.last_round;
  kt.monitor_started = view.kt.monitor_started;
  kt.off_told = view.kt.off_told;
  kt.known.insert(view.kt.known.begin(), view.kt.known.end());
  kt.checked.insert(view.kt.checked.begin(), view.kt.checked.end());
  if (finished) save(state);
  return alerts;
}

}  // namespace zolt_client::kt
