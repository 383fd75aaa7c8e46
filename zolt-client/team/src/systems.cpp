#include "zolt_client/team/systems.hpp"

#include <map>

#include "zolt_client/base/text.hpp"
#include "zolt_client/records/payload/payload.hpp"
#include "zolt_client/records/payload/task_rules.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/state_ops/incoming.hpp"
#include "zolt_client/state_ops/posting.hpp"
#include "zolt_client/team/prefs_checks.hpp"
#include "zolt_client/team/prefs_sync.hpp"
#include "zolt_client/team_log/rules.hpp"
#include "zolt_proto/identity.hpp"

namespace zolt_client::team::workspace_mode {

namespace {

// The preferences changed here: stamped past the stored stamp and saved, then sent to the other
// own devices without the lock (the change is on disk before it leaves).
std::expected<void, Error> prefs_changed(State& state, const net::Client& api) {
  state.ws.prefs.updated = next_updated(state.ws.prefs.updated, now_ms());
  if (auto saved = state.save(); !saved) return saved;
  ReleaseAtNetwork release(state);
  sync_prefs(state, api);
  return {};
}

// The label shown for a system: without control characters, its first 40 characters; the
// account itself when nothing is left.
std::string system_label(std::string_view label, const std::string& account) {
  std::string out = text::strip_control_chars(text::trim(label), max_system_label_chars);
  if (text::is_blank(out)) return account;
  return out;
}

}  // namespace

std::expected<void, Error> set_prefs(State& state, const net::Client& api, WorkspacePrefs prefs) {
  auto valid = validate_prefs(std::move(prefs));
  if (!valid) return std::unexpected(std::move(valid.error()));
  const WorkspacePrefs& stored = state.ws.prefs;
  for (const auto& [account, grant] : valid->systems)
    if (!stored.systems.contains(account))
      return std::unexpected(
          Error::invalid(account + " is not an allowed system; verify it and use grant_system"));
  // The grants are the stored ones: the page changes only their label and notification, and a
  // grant missing from its copy (made on another device since it loaded) stays.
  std::map<std::string, SystemGrant> systems = stored.systems;
  for (auto& [account, grant] : systems)
    if (auto sent = valid->systems.find(account); sent != valid->systems.end()) {
      grant.label = sent->second.label;
      grant.notify = sent->second.notify;
    }
  WorkspacePrefs next = std::move(*valid);
  next.systems = std::move(systems);
  next.updated = stored.updated;
  state.ws.prefs = std::move(next);
  return prefs_changed(state, api);
}

std::expected<void, Error> grant_system(State& state, const net::Client& api, std::string_view account_text,
                                        std::string_view label) {
  const std::string_view trimmed = text::trim(account_text);
  auto account = team_log::normalize_account(trimmed);
  if (!account) return std::unexpected(Error::invalid(std::string(trimmed) + " is not user@home"));
  if (*account == state.my_user_id()) return std::unexpected(Error::invalid("this is your own account"));
  auto contact = state.contacts.find(*account);
  if (contact == state.contacts.end())
    return std::unexpected(
        Error::security("compare safety numbers with " + *account + " first (no conversation with it yet)"));
  for (const auto& [device, pin] : contact->second.devices)
    if (pin.changed_to) return std::unexpected(Error::key_changed(*account));
  if (!contact->second.verified)
    return std::unexpected(
        Error::security("compare safety numbers with " + *account + " and mark it verified first"));
  auto& systems = state.ws.prefs.systems;
  if (!systems.contains(*account) && systems.size() >= max_systems)
    return std::unexpected(Error::invalid("at most " + std::to_string(max_systems) + " systems"));
  // A renewed grant starts afresh: a new time, notifications on again.
  SystemGrant grant;
  grant.granted = now_ms();
  grant.label = system_label(label, *account);
  grant.notify = true;
  systems.insert_or_assign(*account, std::move(grant));
  return prefs_changed(state, api);
}

std::expected<void, Error> revoke_system(State& state, const net::Client& api,
                                         std::string_view account_text) {
  std::string account(text::trim(account_text));
  for (char& c : account)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (state.ws.prefs.systems.erase(account) == 0) return {};
  return prefs_changed(state, api);
}

std::expected<void, Error> answer_request(State& state, const net::Client& api, const std::string& device_id,
                                          const std::string& conversation, const std::string& request,
                                          const std::string& option, std::optional<std::string> note) {
  // The answer leaves without the lock, in the conversation's turn; it is kept here once it went.
  ReleaseAtNetwork release(state);
  ConversationTurn turn(state, conversation);
  turn.wait();
  const auto m = state.messages.find(conversation, request);
  if (!m) return std::unexpected(Error::not_found());
  if (!m->request) return std::unexpected(Error::invalid("that message is not a task request"));
  if (!m->mine) {
    // A request from another device of this account needs no gate.
    const std::string from = zolt_proto::user_id_of(m->from).value_or(std::string());
    const SystemGate gate = system_gate(state, from);
    if (gate.kind == SystemGate::Kind::not_granted)
      return std::unexpected(Error::security(from + " is not an allowed system"));
    if (gate.kind == SystemGate::Kind::refused) return std::unexpected(Error::security(gate.refusal));
  }
  if (m->answer)
    return std::unexpected(Error::invalid("this request was already answered (" + m->answer->key + ")"));
  const std::uint64_t now = now_ms();
  // At the expiry millisecond itself the answer still counts.
  if (m->request->expires && *m->request->expires < now)
    return std::unexpected(Error::invalid("this request has expired"));
  if (!task_rules::is_answer(*m->request, option, note)) {
    if (option == "text" && m->request->free_text)
      return std::unexpected(Error::invalid("a typed answer is 1.." +
                                            std::to_string(task_rules::max_note_chars) + " characters"));
    return std::unexpected(Error::invalid(option + " is not an answer to this request"));
  }
  if (auto can = check_can_post(state, conversation); !can) return can;
  auto group = load_group(state, conversation);
  if (!group) return std::unexpected(std::move(group.error()));
  payload::TaskReply reply;
  reply.id = request;
  reply.key = option;
  reply.note = note;
  reply.ts = now;
  if (auto sent = post_to_conversation(state, api, **group, Payload{std::move(reply)}.serialize()); !sent)
    return sent;
  // The send let others in: the request is looked up again.
  state.messages.update(conversation, request, [&](Message& kept) {
    kept.answer = TaskAnswer{device_id, option, note, now};
  });
  return state.save();
}

}  // namespace zolt_client::team::workspace_mode
