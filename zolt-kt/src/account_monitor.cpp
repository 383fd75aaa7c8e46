/*
 * Walks the log's leaf feed page by page, with `next` carrying the position from one scan to the
 * next. Each leaf passes text filters on its home first, then the full check in check_leaf, and is
 * reported only if it belongs to the own account under an unknown key.
 */
#include "zolt_kt/account_monitor.hpp"

#include "zolt_kt/leaf.hpp"
#include "zolt_proto/attestation.hpp"

namespace zolt_kt {

AccountMonitor AccountMonitor::create(std::string account, const std::vector<std::string>& known,
                                      std::uint64_t next) {
  return AccountMonitor{std::move(account), std::set<std::string>(known.begin(), known.end()), next};
}

std::expected<std::vector<NewDevice>, KtError> AccountMonitor::scan(
    const std::vector<LeafItem>& page,
    const std::map<std::string, std::vector<zolt_proto::HomeKey>>& home_keys) {
  std::vector<NewDevice> found;
  for (const auto& item : page) {
    if (item.index != next) return std::unexpected(KtError::Index{item.index});
    // Saturating: a feed that reached the last index cannot wrap the walk back to 0.
    next = item.index == UINT64_MAX ? UINT64_MAX : item.index + 1;

    const auto home = zolt_proto::parse_attestation(item.attestation);
    if (!home) continue;
    // The "@" keeps the match on a whole home name: "a@xhome" does not end with "@home".
    if (!account.ends_with("@" + *home)) continue;
    const auto keys = home_keys.find(*home);
    if (keys == home_keys.end()) continue;
    const auto attestation = check_leaf(item.attestation, zolt_proto::HomeKeys{*home, keys->second});
    if (!attestation) continue;
    if (attestation->user_id_text() != account) continue;
    // Since `known` is not extended here, two leaves with the same new key give two findings.
    if (known.contains(attestation->auth_key)) continue;
    found.push_back({attestation->device_id(), attestation->auth_key, item.attestation.kid, item.index,
                     attestation->issued});
  }
  return found;
}

}  // namespace zolt_kt
