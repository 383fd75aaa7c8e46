// `outbox_discard`, `saved_list` and `receipts_get`: trimming what waits to be sent, the saved
// messages and the receipt settings as the page shows them. The views answer copies, from the
// state as last committed, never behind the client-state lock; no attachment key reaches the
// page.
#include "app/lib/views.hpp"

#include <algorithm>
#include <mutex>

#include "app/rich/commands.hpp"
#include "zolt_client/messaging/outbox.hpp"

namespace app {

Result<Null> commands::outbox_discard(const Call&, Session& session, OutboxDiscardArgs& args) {
  // Refused while the item is being sent; an id that is not there removes nothing.
  if (auto discarded = zolt_client::outbox::discard(session, args.id); !discarded)
    return fail(std::move(discarded.error()));
  return Null{};
}

Result<std::vector<zolt_client::SavedItem>> commands::saved_list(const Call&, Session& session, NoArgs&) {
  auto items = read_state(*session.state, [](const zolt_client::State& state, zolt_client::State*) {
    std::vector<zolt_client::SavedItem> copy;
    for (const auto& [id, item] : state.rich.saved) copy.push_back(item);
    return copy;
  });
  // Equal times keep the order of the message ids.
  std::stable_sort(items.begin(), items.end(),
                   [](const auto& a, const auto& b) { return a.saved_at > b.saved_at; });
  for (auto& item : items)
    if (item.message.att) item.message.att->key.clear();
  return items;
}

Result<zolt_client::ReceiptSettings> commands::receipts_get(const Call&, Session& session, NoArgs&) {
  return read_state(*session.state, [](const zolt_client::State& state, zolt_client::State*) {
    const auto& held = state.rich.receipts.settings;
    zolt_client::ReceiptSettings copy;  // without members this version does not know
    copy.delivered = held.delivered;
    copy.read = held.read;
    copy.conversations = held.conversations;
    copy.updated = held.updated;
    return copy;
  });
}

}  // namespace app
