/*
 * Applies small updates about messages and members that are already known: receipts, answers to
 * task requests, departures and requests to rejoin. Receipts and answers change stored messages
 * and return events; departures go to the team log and rejoin requests to the backup queue, with
 * nothing returned. Input that fails a check is dropped without an error, so the caller sees only
 * an empty list or no change.
 */
#include "zolt_client/state_ops/marks.hpp"

#include <algorithm>

#include "crypto/crypto.hpp"
#include "zolt_client/base/stamps.hpp"
#include "zolt_client/base/text.hpp"
#include "zolt_client/records/payload/task_rules.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_proto/encoding.hpp"
#include "zolt_proto/texts.hpp"

namespace zolt_client::inline state_ops {

namespace {

constexpr std::size_t kMaxKeyChars = 32;
constexpr std::size_t kMaxNoteChars = 1000;

bool is_answer_key(std::string_view key) {
  if (key.empty() || key.size() > kMaxKeyChars) return false;
  return std::ranges::all_of(
      key, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'; });
}

// The account an attestation body names, without checking anything else.
std::optional<std::string> attested_account(const zolt_proto::SignedAttestation& a) {
  auto body = zolt_proto::Attestation::from_str(a.body);
  if (!body || body->user.empty() || body->home.empty()) return std::nullopt;
  return body->user + "@" + body->home;
}

}  // namespace

std::vector<ClientEvent> apply_receipt(const Received& in, std::string_view kind,
                                       const std::vector<std::string>& ids, std::uint64_t ts) {
  const auto& [state, conversation, device, reader] = in;
  // An overlong receipt is dropped whole; none of its ids are applied.
  if (ids.size() > kMaxReceiptIds) return {};
  if (reader == state.my_user_id()) return {};
  if (kind != "d" && kind != "r") return {};
  // With read receipts off for this conversation, an "r" still counts as a delivery.
  const bool read = kind == "r" && state.rich.receipts.settings.read_for(conversation);
  // Capped at our own clock, so a reader whose clock runs ahead cannot leave a time in the future.
  const std::uint64_t time = std::min(now_ms(), ts);
  std::vector<std::string> matched;
  state.messages.update_ids(conversation, ids, [&](Message& m) {
    // Only our own ordinary messages take marks; ids of other people's messages are skipped and
    // left out of the event.
    if (!m.mine || m.system) return;
    // try_emplace keeps the first time recorded for a reader. A repeated receipt changes no mark,
    // yet its ids still go into the event.
    m.delivered.try_emplace(reader, time);
    if (read) m.read_by.try_emplace(reader, time);
    matched.push_back(m.id);
  });
  if (matched.empty()) return {};
  return {ClientEvent{ClientEvent::Receipt{std::string(conversation), std::move(matched)}}};
}

// Stores the first acceptable answer to a request. A different answer that comes later, or one
// that breaks the request's rules, is still returned as an event but with accepted false, and the
// stored message stays as it is.
std::vector<ClientEvent> apply_task_reply(const Received& in, std::string_view message,
                                          const std::string& key, const std::optional<std::string>& note,
                                          std::uint64_t ts) {
  const auto& [state, conversation, device, account] = in;
  auto conv = state.conversations.find(std::string(conversation));
  // The sender must be a member now; an answer from an account no longer listed is dropped.
  if (conv == state.conversations.end() ||
      std::ranges::find(conv->second.members, account) == conv->second.members.end())
    return {};
  if (!text::is_token_id(message) || !is_answer_key(key)) return {};
  if (note && text::scalar_count(*note) > kMaxNoteChars) return {};
  // The stamp as sent (base/stamps.hpp): every member then judges the request's expiry alike, and
  // a repeated delivery matches the stored answer whatever this clock reads by then.
  if (!stamp_in_reach(ts, now_ms())) return {};
  const std::uint64_t time = ts;
  TaskAnswer answer{device, key, note, time};
  const auto m = state.messages.find(conversation, message);
  if (!m || !m->request) return {};
  bool accepted = false;
  if (!m->answer) {
    // An unacceptable answer is not stored, so a later valid one can still win. The expiry is
    // inclusive: with expires at 5000, a stamp of 5000 is accepted and 5001 is not.
    accepted = task_rules::is_answer(*m->request, key, note) &&
               (!m->request->expires || *m->request->expires >= time);
    if (accepted) state.messages.update(conversation, message, [&](Message& kept) { kept.answer = answer; });
  } else if (*m->answer == answer) {
    // The stored answer delivered again gives no second event.
    return {};
  }
  return {ClientEvent{
      ClientEvent::Answer{std::string(conversation), std::string(message), std::move(answer), accepted}}};
}

void note_left(State& state, std::string_view conversation, const std::string& account) {
  state.teams.log.note_left(std::string(conversation), account);
}

// Queues a request to rejoin an active conversation. The checks run from cheap to costly, with
// membership and the announced key looked up before the signature is verified, and the queue is
// touched only when all of them pass.
void rejoin_from_value(State& state, std::span<const std::uint8_t> bytes) {
  auto request = Rejoin::from_payload(bytes);
  if (!request) return;
  auto conv = state.conversations.find(request->conversation);
  if (conv == state.conversations.end() || !conv->second.active) return;

  // Strangers cannot fill the queue: the request must come from a member account, signed with
  // the recovery key that account announced in this conversation.
  auto account = attested_account(request->attestation);
  if (!account) return;
  const auto& members = conv->second.members;
  if (std::ranges::find(members, *account) == members.end()) return;
  auto pk_text = conv->second.recovery.find(*account);
  if (pk_text == conv->second.recovery.end()) return;
  auto pk = zolt_proto::b64_decode(pk_text->second);
  auto sig = zolt_proto::b64_decode(request->sig);
  // The sizes are checked before verification because both values are decoded from text and could
  // have any length.
  if (!pk || !sig || pk->size() != crypto::kEd25519Public || sig->size() != crypto::kEd25519Signature) return;
  // The signature is checked over the conversation and the attestation together, so the key holder
  // has to have signed this very pair.
  if (!crypto::ed25519_verify(*pk, zolt_proto::rejoin_message(request->conversation, request->attestation),
                              *sig))
    return;

  std::size_t from_account = 0;
  for (const auto& waiting : state.backup.rejoins) {
    // The same request delivered again while it waits is not queued twice.
    if (waiting.conversation == request->conversation && waiting.attestation == request->attestation) return;
    if (attested_account(waiting.attestation) == account) ++from_account;
  }
  // The limit counts one account's requests across all conversations, so a busy account fills its
  // own share and leaves room for others.
  if (from_account >= BackupState::kMaxRejoins) return;
  // The count starts at zero here, whatever the payload carried.
  request->tries = 0;
  state.backup.rejoins.push_back(std::move(*request));
}

}  // namespace zolt_client::inline state_ops
