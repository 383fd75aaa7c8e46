#include "zolt_client/sync/people.hpp"

#include "sync_target.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_client/send/bookmarks.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/team/directory.hpp"

namespace zolt_client::inline sync {

void bookmarks_step(State& state, const net::Client& api) {
  bool stored = false;
  auto& find = state.teams.find;
  // By id, looked up afresh each time: where the round lets a post release the lock, a command
  // may change the bookmarks meanwhile.
  std::vector<std::string> ids;
  for (const auto& [id, list] : find.bookmarks)
    if (!list.empty()) ids.push_back(id);
  for (const auto& id : ids) {
    auto listed = find.bookmarks.find(id);
    if (listed == find.bookmarks.end() || listed->second.empty()) continue;
    const auto& list = listed->second;
    auto conversation = state.conversations.find(id);
    if (conversation == state.conversations.end() || !conversation->second.active) continue;
    // In the conversation's turn, never waiting for it: a commit of a sender at work there is
    // answered before anything else goes in, and a later round tells the bookmarks.
    ConversationTurn turn(state, id);
    if (!turn.take_if_free()) continue;
    auto group = load_group(state, id);
    if (!group) continue;
    const auto members = (*group)->members();
    const std::string digest = team::roster_digest(**group);
    if (auto it = find.sent_roster.find(id); it != find.sent_roster.end() && it->second == digest) continue;
    if (!members.empty() && members.front() == state.device_id) {
      std::vector<Bookmark> all;
      for (const auto& [_, b] : list) all.push_back(b);
      if (auto sent = send::announce_bookmarks(state, api, **group, all); !sent) {
        log::warn(kSyncTarget, "bookmarks: " + sent.error().to_string());
        continue;
      }
    }
    find.sent_roster[id] = digest;
    stored = true;
  }
  if (stored) {
    if (auto saved = state.save(); !saved)
      log::warn(kSyncTarget, "bookmarks: save: " + saved.error().to_string());
  }
}

}  // namespace zolt_client::inline sync
