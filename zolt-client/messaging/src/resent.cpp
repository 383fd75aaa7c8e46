/*
 * Keeps, per conversation, the sends that resends have replaced, each as a sender with its epoch
 * and generation. note_resent adds entries and late_copy_of_resent takes one out on a match. Both
 * read the whole list, change it and write it back through state.mls, and without that they do
 * nothing.
 */
#include "resent.hpp"

#include <algorithm>

#include "receive_target.hpp"
#include "zolt_client/base/client_record.hpp"
#include "zolt_client/base/mls.hpp"
#include "zolt_client/state/state.hpp"

namespace zolt_client::inline messaging {
namespace {

struct Resent {
  std::string sender;  // the device identity that sent both copies
  std::uint64_t e = 0;
  std::uint32_t g = 0;

  static constexpr auto json_table() {
    using jsonrec::field;
    return jsonrec::record<Resent>("Resent", field("sender", &Resent::sender), field("e", &Resent::e),
                                   field("g", &Resent::g));
  }
  bool operator==(const Resent&) const = default;
};

// Keyed by the conversation id.
constexpr ClientRecord<std::vector<Resent>> kResentRecord("resent/", kReceiveTarget,
                                                          "earlier sends that resends stand for");
constexpr std::size_t kMaxKept = 1024;

}  // namespace

void note_resent(State& state, std::string_view conversation, std::string_view device,
                 const std::vector<payload::SentAs>& was) {
  if (was.empty() || !state.mls) return;
  auto kept = kResentRecord.read_or_empty(state.mls.get(), conversation);
  const std::size_t named = std::min(was.size(), payload::SentAs::max_named);
  // Walks the last `named` entries; the min above keeps the start inside the vector when fewer
  // were given.
  for (auto it = was.end() - static_cast<std::ptrdiff_t>(named); it != was.end(); ++it) {
    Resent r{std::string(device), it->e, it->g};
    // A name given twice is stored once, so the single erase in late_copy_of_resent uses it up.
    if (std::find(kept.begin(), kept.end(), r) == kept.end()) kept.push_back(std::move(r));
  }
  // New entries go to the back, so the front is dropped: at 1030 entries, the first 6.
  if (kept.size() > kMaxKept) kept.erase(kept.begin(), kept.end() - kMaxKept);
  kResentRecord.write(state.mls.get(), kept, conversation);
}

bool late_copy_of_resent(State& state, std::string_view conversation, const MlsConversation& group,
                         crypto::ByteView message) {
  // With no stored list nothing can match, so the message's sender data is not read.
  if (!state.mls || !kResentRecord.stored(state.mls.get(), conversation)) return false;
  const auto who = group.sent_by(message);
  if (!who) return false;
  auto kept = kResentRecord.read_or_empty(state.mls.get(), conversation);
  auto it = std::find(kept.begin(), kept.end(), Resent{who->sender, who->epoch, who->generation});
  if (it == kept.end()) return false;
  kept.erase(it);
  kResentRecord.write(state.mls.get(), kept, conversation);
  return true;
}

}  // namespace zolt_client::inline messaging
