/*
 * Turns the group's MLS exporter into a call's keys: one base secret per epoch, kept in the call's
 * entry, and from it a frame key per participant id and a code to compare. epoch_base must have
 * stored an epoch before frame_keys can answer. Neither locks, so the caller guards an entry that
 * is in the table. Earlier epochs stay beside the newest, so frames from a device that has not
 * moved on yet can still be opened.
 */
#include "zolt_client/calls/keys.hpp"

#include <algorithm>

#include "crypto/crypto.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_proto/encoding.hpp"
#include "zolt_proto/labels.hpp"

namespace zolt_client::calls {
namespace {

// HKDF-SHA256 without a salt (HashLen zero bytes), 32 bytes out.
std::expected<crypto::SecretBytes, Error> derive_32(crypto::ByteView base, crypto::ByteView info) {
  static const crypto::Bytes kNoSalt(32, 0);
  crypto::SecretBytes prk = crypto::hkdf_extract(kNoSalt, base);
  auto out = crypto::hkdf_expand(prk, info, 32);
  if (!out) return std::unexpected(Error::crypto("key derivation failed"));
  return std::move(*out);
}

// The zero byte marks where the label ends: without it, "ab" with "c" and "a" with "bc" would give
// the same bytes and so the same key.
crypto::Bytes labelled(std::string_view label, std::string_view tail) {
  crypto::Bytes info(label.begin(), label.end());
  info.push_back(0);
  info.insert(info.end(), tail.begin(), tail.end());
  return info;
}

}  // namespace

std::expected<void, Error> epoch_base(const MlsConversation& group, CallEntry& entry) {
  const std::uint64_t epoch = group.epoch();
  if (entry.epochs.contains(epoch)) return {};
  auto id = zolt_proto::hex_decode(entry.record.id);
  if (!id) return std::unexpected(Error::invalid("bad call id"));
  auto base = group.export_secret(zolt_proto::labels::kCallBase, *id, 32);
  if (!base) return std::unexpected(Error::from_core_text(std::move(base.error())));
  if (base->size() != 32)
    return std::unexpected(Error::crypto("the exporter gave " + std::to_string(base->size()) + " bytes"));
  // The map is ordered by epoch, so the trimming that follows drops the lowest: with three
  // allowed, adding 8 to 5, 6 and 7 drops 5.
  entry.epochs[epoch] = EpochSecret{std::move(*base), now_ms()};
  while (entry.epochs.size() > kMaxEpochs) entry.epochs.erase(entry.epochs.begin());
  return {};
}

std::expected<CallKeys, Error> frame_keys(const CallEntry& entry, const std::vector<std::string>& pids) {
  if (entry.epochs.empty()) return std::unexpected(Error::protocol("no key yet"));
  const auto newest = std::prev(entry.epochs.end());
  const std::uint64_t now = now_ms();
  std::uint64_t send = newest->first;
  // If the clock was set back, the unsigned difference would wrap to a huge age; the first test
  // counts such an epoch as young.
  const bool young = now < newest->second.created_ms || now - newest->second.created_ms < kSendDelayMs;
  // With epochs 6 and 7 and 7 just derived, sending stays on 6 while keys for both are returned,
  // which gives the others time to derive 7. A sole epoch is used at once.
  if (entry.epochs.size() > 1 && young) send = std::prev(newest)->first;

  std::vector<std::string> list;
  list.reserve(pids.size() + entry.record.participants.size() + 1);
  auto add = [&list](const std::string& pid) {
    if (std::ranges::find(list, pid) == list.end()) list.push_back(pid);
  };
  for (const auto& p : pids) add(p);
  add(entry.pid);
  for (const auto& p : entry.record.participants) add(p.pid);

  CallKeys out;
  out.epoch = newest->first;
  out.send_index = key_index(send);
  out.keys.reserve(list.size() * entry.epochs.size());
  for (const auto& [epoch, secret] : entry.epochs) {
    for (const auto& pid : list) {
      auto key = derive_32(secret.base, labelled(zolt_proto::labels::kCallFrameKey, pid));
      if (!key) return std::unexpected(std::move(key.error()));
      out.keys.emplace_back(pid, key_index(epoch), zolt_proto::b64_encode(*key));
    }
  }
  auto code = derive_32(newest->second.base, labelled(zolt_proto::labels::kCallVerify, {}));
  if (!code) return std::unexpected(std::move(code.error()));
  // The first eight bytes, highest first, reduced to at most twelve decimal digits. Only the
  // newest epoch counts, so devices in different epochs see different codes.
  std::uint64_t number = 0;
  for (int i = 0; i < 8; ++i) number = number << 8 | (*code)[static_cast<std::size_t>(i)];
  out.verify = verify_code(number % 1'000'000'000'000ULL);
  return out;
}

}  // namespace zolt_client::calls
