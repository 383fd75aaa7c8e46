#pragma once
// The backup's work with the messaging server: the upload of the sealed bundle, turning backup on
// and replacing its phrase, deleting it, announcing the recovery key in the conversations and the
// backup step of the sync round.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "crypto/bytes.hpp"
#include "zolt_client/backup/keys.hpp"
#include "zolt_client/base/error.hpp"
#include "zolt_client/net/request.hpp"
#include "zolt_client/records/payload/events.hpp"
#include "zolt_client/state/fwd.hpp"

namespace zolt_client::backup {

inline constexpr std::size_t kMessageAllowance = 1000;  // newest messages per conversation
inline constexpr std::size_t kMaxPlain = 16'777'152;    // bytes of the plaintext's JSON

// The plaintext of an upload: the JSON of Plain and the digest of its bundle alone.
struct Export {
  crypto::SecretBytes plain;
  std::string digest;
};

// The export under the size limit: the message allowance halves from 1000 until the plaintext
// fits; when it does not fit even without any message, Invalid "the backup is too large to
// upload, even without messages".
std::expected<Export, Error> export_plain(const State& state, std::size_t limit = kMaxPlain);

// Seals the export under the keys in force and PUTs it, signed by the recovery key; `previous`
// (or, without it, the stored hand-over signature) vouches for a new key. Unless `force`, an
// unchanged bundle sends nothing. On acceptance `last`, `bytes` and `digest` follow and the state
// is saved. 409 is Invalid with the text about another phrase's backup.
std::expected<Status, Error> upload(State& state, const net::Client& api, bool force,
                                    const BackupKeys* previous = nullptr);

// Turns backup on (or, with `rotate`, replaces its phrase), uploads under the new phrase and
// announces the new key: the words in force. Once the server may hold the new file (no answer
// came, or the save after acceptance failed) the new phrase stays in force and saved, and the
// sync round uploads again; only a definite refusal puts the previous phrase back.
std::expected<std::vector<KeyText>, Error> enable(State& state, const net::Client& api, bool rotate);

// DELETE of the server copy signed by the recovery key over the request's nonce; on 2xx or 404
// backup is off here too. Off already: nothing is sent. Stored keys that do not decode are an
// error: backup would otherwise seem off while the server keeps the copy.
std::expected<void, Error> disable(State& state, const net::Client& api);

// Posts the recovery key to every active conversation not yet told it; logs failures, saves.
void announce_recovery_key(State& state, const net::Client& api, const BackupKeys& keys);

// The own backup's part of the round's backup step (the queued rejoin requests go first, in
// rejoin.hpp): the announcement, the schedule
// (forced 30 days after the last upload or while a new phrase waits for its first accepted
// upload, otherwise a daily check that uploads a changed bundle). Never fails.
std::vector<ClientEvent> run_step(State& state, const net::Client& api);

}  // namespace zolt_client::backup
