/*
 * Remembers, per conversation, the sends whose outcome is unknown, so that a repeat of the same
 * content can name its earlier attempts by epoch and generation. Construction finds those attempts
 * through shared keys and prepares the payload to encrypt; `keep` then records the encrypted
 * message, and `settle` or `not_sent` drops what is no longer in doubt. The records live in the
 * MLS store, and without one nothing is looked up or recorded.
 */
#include "zolt_client/send/again.hpp"

#include <algorithm>

#include "zolt_client/base/client_record.hpp"
#include "zolt_client/records/payload/earlier.hpp"
#include "zolt_client/send/outgoing.hpp"
#include "zolt_client/state/state.hpp"

namespace zolt_client::inline send {
namespace {

// One send whose outcome is not known: what it carried (`payload::carried`), its epoch and
// generation.
struct KeptSend {
  std::vector<std::string> keys;
  std::uint64_t e = 0;
  std::uint32_t g = 0;

  static constexpr auto json_table() {
    using jsonrec::field;
    return jsonrec::record<KeptSend>("KeptSend", field("keys", &KeptSend::keys), field("e", &KeptSend::e),
                                     field("g", &KeptSend::g));
  }
};

// Keyed by the conversation id, oldest first.
constexpr ClientRecord<std::vector<KeptSend>> kSentAgain("sent_again/", kSendTarget,
                                                         "sends whose outcome is not known");
constexpr std::size_t kMaxKept = payload::SentAs::max_named;
// An earlier version kept a text's sends under the conversation and the text's id.
constexpr ClientRecord<std::vector<payload::SentAs>> kLegacySentAs("sent_as/", kSendTarget,
                                                                   "earlier sends of a message");
constexpr std::string_view kTextKey = "text/";

// An answer that says the server did not take it; every other failure may have come after it did.
bool refused_for_good(const Error& e) {
  // Kinds not listed count as definite refusals, so a new kind that can follow a request the
  // server took must be added to the cases returning false.
  switch (e.kind()) {
    case Error::Kind::Network:
    case Error::Kind::Protocol:
    case Error::Kind::NotAuthorized:  // also what a transport's silent repeat of a taken request gets
    case Error::Kind::Conflict:
      return false;
    case Error::Kind::Server:
      return !e.is_retryable();
    default:
      return true;
  }
}

}  // namespace

SentAgain::SentAgain(State& state, std::string_view conversation, crypto::ByteView payload)
    : state_(state), conversation_(conversation), given_(payload) {
  if (!state_.mls) return;
  payload::Carried what = payload::carried(payload);
  keys_ = std::move(what.keys);
  if (keys_.empty()) return;
  auto add = [&](payload::SentAs s) {
    if (std::find(named_.begin(), named_.end(), s) == named_.end()) named_.push_back(s);
  };
  // One key in common is enough for an earlier send to count as an attempt at this content.
  for (const auto& kept : kSentAgain.read_or_empty(state_.mls.get(), conversation_))
    if (std::any_of(kept.keys.begin(), kept.keys.end(), [&](const std::string& k) {
          return std::find(keys_.begin(), keys_.end(), k) != keys_.end();
        }))
      add({kept.e, kept.g});
  for (const auto& key : keys_) {
    if (!key.starts_with(kTextKey)) continue;
    // For conversation "c1" and key "text/ab" the older record is read under "c1/ab".
    const std::string legacy = conversation_ + "/" + key.substr(kTextKey.size());
    if (!kLegacySentAs.stored(state_.mls.get(), legacy)) continue;
    for (const auto& s : kLegacySentAs.read_or_empty(state_.mls.get(), legacy)) add(s);
    legacy_.push_back(legacy);
  }
  // Entries are dropped from the front: with two too many, the first two go.
  if (named_.size() > kMaxKept) named_.erase(named_.begin(), named_.end() - kMaxKept);
  // A payload that already names earlier sends is left unchanged, and `payload` then returns the
  // given bytes.
  if (!named_.empty() && !what.names) naming_ = payload::naming(payload, named_);
}

// When earlier sends are named, the view points into this object and must not outlive it.
crypto::ByteView SentAgain::payload() const {
  return naming_ ? crypto::ByteView(*naming_) : given_;
}

void SentAgain::keep(const MlsConversation& group, crypto::ByteView message) {
  if (keys_.empty() || !state_.mls) return;
  // A message whose epoch and generation the group cannot tell is not recorded, as nothing could
  // name it later.
  const auto who = group.sent_by(message);
  if (!who) return;
  own_ = payload::SentAs{who->epoch, who->generation};
  auto kept = kSentAgain.read_or_empty(state_.mls.get(), conversation_);
  kept.push_back(KeptSend{keys_, who->epoch, who->generation});
  if (kept.size() > kMaxKept) kept.erase(kept.begin(), kept.end() - kMaxKept);
  kSentAgain.write(state_.mls.get(), kept, conversation_);
}

// Success settles this send and the earlier ones it named. A definite refusal settles this send
// alone, since the earlier ones may still have arrived. After an unclear failure every record
// stays for the next attempt.
void SentAgain::settle(const std::expected<void, Error>& outcome) {
  if (outcome)
    forget(true);
  else if (refused_for_good(outcome.error()))
    forget(false);
}

void SentAgain::not_sent() {
  forget(false);
}

void SentAgain::forget(bool with_named) {
  if (!state_.mls) return;
  if (with_named)
    for (const auto& legacy : legacy_) kLegacySentAs.erase(state_.mls.get(), legacy);
  if (!own_ && !(with_named && !named_.empty())) return;
  if (!kSentAgain.stored(state_.mls.get(), conversation_)) return;
  auto kept = kSentAgain.read_or_empty(state_.mls.get(), conversation_);
  std::erase_if(kept, [&](const KeptSend& k) {
    const payload::SentAs s{k.e, k.g};
    // With own send (5, 3) and named send (5, 2), success removes both, while a refusal removes
    // (5, 3) and keeps (5, 2).
    if (own_ && s == *own_) return true;
    return with_named && std::find(named_.begin(), named_.end(), s) != named_.end();
  });
  kSentAgain.write(state_.mls.get(), kept, conversation_);
}

}  // namespace zolt_client::inline send
