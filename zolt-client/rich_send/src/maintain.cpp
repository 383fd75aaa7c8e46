/*
 * Runs one round of upkeep for rich messages: maintain expires messages, works off queued blob
 * deletions and expiry retries, then tells conversations their timer and this device's profile
 * picture. Deletions, retries and profile posts are capped per round, and a busy conversation is
 * passed over; what is left stays in the shared State for a later round. Announcements are
 * remembered by a digest of what they covered, so one is repeated only when that digest changes or
 * its record is dropped.
 */
#include "zolt_client/rich_send/maintain.hpp"

#include <algorithm>

#include "rich_target.hpp"
#include "zolt_client/attachments/blob_requests.hpp"
#include "zolt_client/attachments/store.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_client/net/calls.hpp"
#include "zolt_client/records/payload/payload.hpp"
#include "zolt_client/rich_send/rules.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state_ops/keeping.hpp"

namespace zolt_client::rich_send {
namespace {

constexpr log::Target kProfile("rich_send");

// Works on a copy of the first ids, since the loop erases from the list itself. The first failure
// ends the round: with a, b, c queued and b failing, a is gone while b and c stay queued.
void delete_blobs(State& state, const net::Client& api) {
  auto& list = state.rich.blob_deletes;
  const std::vector<std::string> batch(list.begin(), list.begin() + std::min(list.size(), kDeletesPerRound));
  for (const auto& id : batch) {
    if (auto gone = network_wait(state, [&] { return attachments::delete_blob(api, id); }); !gone) {
      log::debug(kRichTarget, "blob delete: " + gone.error().to_string());
      return;
    }
    std::erase(list, id);
  }
}

void retry_expiries(State& state, const net::Client& api) {
  auto& list = state.rich.blob_expiries;
  const std::vector<BlobExpiry> batch(list.begin(),
                                      list.begin() + std::min(list.size(), kExpiryRetriesPerRound));
  for (const auto& pair : batch) {
    auto set = network_wait(state, [&] { return net::set_blob_expiry(api, pair.id, pair.expires); });
    // NotFound counts as done, since no blob is left to expire. Any other failure ends the round
    // with this entry and the later ones still queued.
    if (!set && set.error().kind() != Error::Kind::NotFound) return;
    std::erase_if(list, [&](const BlobExpiry& e) { return e.id == pair.id; });
  }
}

void announce_timers(State& state, const net::Client& api) {
  // The ids are copied out first, because the conversations can change while a send below waits.
  std::vector<std::string> ids;
  for (const auto& [id, conv] : state.conversations)
    if (conv.active && conv.ttl && conv.ttl_set_at != 0) ids.push_back(id);
  for (const auto& id : ids) {
    // In the conversation's turn, never waiting for it: a commit of a sender at work there is
    // answered before anything else goes in, and a later round tells the timer.
    ConversationTurn turn(state, id);
    if (!turn.take_if_free()) continue;
    auto group = load_group(state, id);
    if (!group) continue;
    std::vector<std::string> members = (*group)->members();
    std::sort(members.begin(), members.end());
    const std::string digest = timer_roster_digest(members);
    if (auto it = state.rich.ttl_announced.find(id);
        it != state.rich.ttl_announced.end() && it->second == digest)
      continue;
    auto found = state.conversations.find(id);
    if (found == state.conversations.end()) continue;  // left while an earlier send waited
    // One device speaks for the group, the one whose id sorts first. With members c, a, b, device
    // a posts the settings while the other two only record the digest.
    if (!members.empty() && members.front() == state.device_id) {
      const auto& conv = found->second;
      const crypto::Bytes bytes =
          Payload{payload::Settings{1, conv.ttl, std::max<std::uint64_t>(conv.ttl_set_at, 1)}}.serialize();
      if (auto sent = post_to_conversation(state, api, **group, bytes); !sent) {
        log::warn(kRichTarget, "timer announce: " + sent.error().to_string());
        // No digest is recorded after a failure, so a later round tries again.
        continue;
      }
    }
    state.rich.ttl_announced[id] = digest;
  }
}

void announce_profile(State& state, const net::Client& api) {
  auto& profile = state.rich.profile;
  if (!profile.mine && profile.removed_at == 0) return;
  std::size_t sent_count = 0;
  for (const auto& id : state.active_conversations()) {
    // Counts posts that went out; conversations skipped as busy or already told use up none of the
    // allowance.
    if (sent_count >= kProfileAnnouncementsPerRound) break;
    // In the conversation's turn, never waiting for it (a later round tells the picture there).
    ConversationTurn turn(state, id);
    if (!turn.take_if_free()) continue;
    auto group = load_group(state, id);
    if (!group) continue;
    // A new picture, a removal or a changed member list gives another digest, and so another
    // announcement.
    const std::string digest = roster_digest(state, **group);
    if (auto it = profile.announced.find(id); it != profile.announced.end() && it->second == digest) continue;
    payload::Profile p;
    if (profile.mine) {
      p.avatar = profile.mine->b64;
      p.ts = profile.mine->ts;
    } else {
      // A removal goes out as a profile without an avatar, stamped with the time of the removal.
      p.ts = profile.removed_at;
    }
    const crypto::Bytes bytes = Payload{std::move(p)}.serialize();
    if (auto sent = post_to_conversation(state, api, **group, bytes); !sent) {
      log::debug(kProfile, "profile announce: " + sent.error().to_string());
      break;
    }
    profile.announced[id] = digest;
    ++sent_count;
  }
  std::erase_if(profile.announced, [&](const auto& e) { return !state.conversations.contains(e.first); });
  if (sent_count > 0)
    if (auto saved = state.save(); !saved) log::warn(kProfile, "profile: save: " + saved.error().to_string());
}

}  // namespace

std::string roster_digest(const State& state, const MlsConversation& group) {
  const auto& profile = state.rich.profile;
  return profile_roster_digest(profile.mine ? profile.mine->ts : 0, profile.removed_at, group.members());
}

std::vector<ClientEvent> maintain(State& state, const net::Client& api, const FlushReceipts& flush_receipts) {
  // Taken before any step runs, so the check at the end compares with the round's starting count.
  const std::size_t deletes_before = state.rich.blob_deletes.size();
  std::vector<ClientEvent> events = expire_messages(state);
  delete_blobs(state, api);
  retry_expiries(state, api);
  if (flush_receipts) flush_receipts(state, api);
  announce_timers(state, api);
  announce_profile(state, api);
  attachments::trim_attachments(state);
  if (!events.empty() || state.rich.blob_deletes.size() != deletes_before)
    if (auto saved = state.save(); !saved) log::warn(kRichTarget, "rich: save: " + saved.error().to_string());
  return events;
}

}  // namespace zolt_client::rich_send
