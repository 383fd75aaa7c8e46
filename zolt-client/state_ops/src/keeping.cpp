/*
 * Looks after what this device keeps or lets go: saved messages, expired messages and their
 * attachment files, read marks, and key changes the user refused. A file is deleted only after the
 * message or saved item holding it is gone and attachment_in_use finds no other use. Refusals live
 * in a client record per account, apart from the contacts, and are compared with the exact key
 * that was refused. is_responding_device stands alone and picks one member device by role and
 * identity.
 */
#include "zolt_client/state_ops/keeping.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "zolt_client/attachments/store.hpp"
#include "zolt_client/base/client_record.hpp"
#include "zolt_client/base/saturate.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state_ops/changes.hpp"
#include "zolt_proto/identity.hpp"

namespace zolt_client::inline state_ops {

std::expected<SavedItem, Error> save_message(State& state, std::string_view conversation,
                                             std::string_view message) {
  const auto m = state.messages.find(conversation, message);
  if (!m) return std::unexpected(Error::not_found());
  if (m->system) return std::unexpected(Error::invalid("system lines cannot be saved"));
  auto conv = state.conversations.find(std::string(conversation));
  std::string title = conv == state.conversations.end() ? std::string() : conv->second.title;
  SavedItem item = SavedItem::make(std::string(conversation), std::move(title), now_ms(), *m);
  // Keyed by the message id alone, so saving the same message again replaces the item with a fresh
  // copy and time.
  state.rich.saved.insert_or_assign(std::string(message), item);
  return item;
}

bool unsave_message(State& state, std::string_view message) {
  auto it = state.rich.saved.find(std::string(message));
  if (it == state.rich.saved.end()) return false;
  std::optional<std::string> file;
  // The id is copied out because erase invalidates the iterator, and the erase comes before the
  // use check so that this item cannot count as a use of its own file.
  if (it->second.message.att) file = it->second.message.att->id;
  state.rich.saved.erase(it);
  if (file && !attachments::attachment_in_use(state, *file))
    attachments::delete_attachment_file(state, *file);
  return true;
}

// take_expired removes the messages from the store and hands them over by conversation. Their
// quotes are then blanked and one event is made for each conversation; attachments are dealt with
// at the end.
std::vector<ClientEvent> expire_messages(State& state) {
  const std::uint64_t now = now_ms();
  std::vector<ClientEvent> events;
  std::vector<std::pair<std::string, bool>> files;  // attachment id and owner, in removal order
  for (auto& [conversation, removed] : state.messages.take_expired(now)) {
    if (removed.empty()) continue;
    std::vector<std::string> gone;
    for (const Message& m : removed) {
      gone.push_back(m.id);
      if (m.att) files.emplace_back(m.att->id, m.att->owner);
    }
    // The quotes of what went lose their preview, found by the quoted id.
    const std::set<std::string_view> ids(gone.begin(), gone.end());
    // ids holds views into the strings of gone, so this loop has to finish before gone is moved
    // into the event.
    for (const std::string_view id : ids)
      state.messages.update_replies_to(conversation, id, [](Message& m) { m.reply->preview.clear(); });
    events.push_back(ClientEvent{ClientEvent::Expired{conversation, std::move(gone)}});
  }
  auto& deletes = state.rich.blob_deletes;
  for (const auto& [id, owner] : files) {
    // An owned attachment is queued once in blob_deletes even when its local file stays because
    // something still uses it.
    if (owner && std::ranges::find(deletes, id) == deletes.end()) deletes.push_back(id);
    if (!attachments::attachment_in_use(state, id)) attachments::delete_attachment_file(state, id);
  }
  return events;
}

void expire_before_view(State& state) {
  expire_messages(state);
}

// Clears read marks only where the settings no longer allow them, so calling it for a conversation
// that still has them on changes nothing. Without a conversation it goes through every stored
// list.
void forget_read_marks(State& state, std::optional<std::string_view> conversation) {
  const auto& settings = state.rich.receipts.settings;
  auto clear = [&](const std::string& id) {
    if (settings.read_for(id)) return;
    state.messages.update_if(
        id, [](const Message& m) { return !m.read_by.empty(); }, [](Message& m) { m.read_by.clear(); });
  };
  if (conversation) {
    if (state.messages.has_list(*conversation)) clear(std::string(*conversation));
    return;
  }
  for (const auto& id : state.messages.lists()) clear(id);
}

std::vector<std::string> drop_own_device(const State& state, std::vector<std::string> identities) {
  std::erase(identities, state.device_id);
  return identities;
}

bool key_changed(const Contact& contact) {
  return std::ranges::any_of(contact.devices, [](const auto& d) { return d.second.changed_to.has_value(); });
}

namespace {

// Per account: device identity to the key refused for it.
constexpr ClientRecord<std::map<std::string, std::string>> kRefusedRecord("keys_refused/", "state",
                                                                          "refused key changes");

}  // namespace

void refuse_key_changes(State& state, std::string_view account) {
  auto it = state.contacts.find(std::string(account));
  if (it == state.contacts.end()) return;
  // Starts from the earlier refusals, so those for other devices survive. A device has one entry:
  // refusing K2 after K1 leaves only K2.
  auto refused = kRefusedRecord.read(state.mls.get(), account).value_or(std::map<std::string, std::string>{});
  for (const auto& [device, pin] : it->second.devices)
    if (pin.changed_to) refused[device] = *pin.changed_to;
  if (!refused.empty()) kRefusedRecord.write(state.mls.get(), refused, account);
}

bool key_refused(const State& state, std::string_view device, std::string_view key) {
  const std::string account = user_id_or_empty(device);
  // No account, no record and an unreadable record all count as not refused, so the change is
  // still raised.
  if (account.empty() || !kRefusedRecord.stored(state.mls.get(), account)) return false;
  auto refused = kRefusedRecord.read(state.mls.get(), account);
  if (!refused) return false;
  auto it = refused->find(std::string(device));
  // The key must match exactly: after K1 is refused, a change of the same device to K2 counts as
  // new.
  return it != refused->end() && it->second == key;
}

// True while at least one device has a pending change that was not refused, even if its other
// changes were.
bool unrefused_key_change(const State& state, const Contact& contact) {
  return std::ranges::any_of(contact.devices, [&](const auto& d) {
    return d.second.changed_to && !key_refused(state, d.first, *d.second.changed_to);
  });
}

void forget_key_refusals(State& state, std::string_view account) {
  kRefusedRecord.erase(state.mls.get(), account);
}

// Picks the member device with the highest role, leaving out the account's own devices, and tells
// whether it is this one. Equal roles are settled by the smaller identity, so "x1" wins over "x2".
// Devices that hold the same members and rules reach the same pick, which keeps several from
// responding at once.
bool is_responding_device(const State& state, const std::vector<std::string>& members,
                          std::string_view account, const LogState& rules) {
  const std::string* best = nullptr;
  TeamRole best_role = TeamRole::guest;
  for (const auto& identity : members) {
    auto owner = zolt_proto::user_id_of(identity);
    if (owner && *owner == account) continue;  // an identity that does not parse stays in
    // An identity that does not parse is ranked by whatever role the empty account id gets.
    const TeamRole role = role_of(rules.roles, owner ? *owner : std::string());
    // Roles are declared highest first, so a smaller value ranks higher.
    if (!best || role < best_role || (role == best_role && identity < *best)) {
      best = &identity;
      best_role = role;
    }
  }
  // With no candidate left, nobody responds and the result is false.
  return best && *best == state.device_id;
}

bool is_responding_device(const State& state, const MlsConversation& group, std::string_view account,
                          const LogState& rules) {
  return is_responding_device(state, group.members(), account, rules);
}

}  // namespace zolt_client::inline state_ops
