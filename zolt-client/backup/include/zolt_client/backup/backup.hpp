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
[[nodiscard]] std::expected<Export, Error> export_plain(const State& state, std::size_t limit = kMaxPlain);

// Backup's server requests wait on the network without the client-state lock: each prepares under
// the lock, keeps durably what its answer needs, sends, and takes the lock again to record the
// answer. One of them at a time per device (the round's skips its turn while another runs), so
// the server and this device never disagree on the key the copy is bound to.
//
// At every moment a phrase the person was shown opens the server's copy: a new phrase takes
// effect only once the server accepted an upload under it, and the server's copy is put back
// under the phrase in force whenever an upload under a new one got no answer that settled it.

// Backing up now: seals the export under the keys in force and PUTs it, signed by the recovery
// key; a new phrase still unsettled vouches for that key. Unless `force`, an unchanged bundle
// sends nothing. On acceptance `last`, `bytes` and `digest` follow and the state is saved. 409
// is Invalid with the text about another phrase's backup.
[[nodiscard]] std::expected<Status, Error> upload(const state::ClientHandle& handle, bool force);

// Turns backup on (or, with `rotate`, replaces its phrase) and answers the words of the phrase in
// force. A new phrase is uploaded first; it replaces the previous one (which, when there was one,
// vouches for it) only once the server accepted that upload. On every failure the previous
// phrase and keys stay in force. Once it took effect its key is announced in every active
// conversation before the words are answered.
[[nodiscard]] std::expected<std::vector<KeyText>, Error> enable(const state::ClientHandle& handle,
                                                                bool rotate);

// DELETE of the server copy signed by the recovery key over the request's nonce; on 2xx or 404
// backup is off here too. Off already: nothing is sent. Stored keys that do not decode are an
// error: backup would otherwise seem off while the server keeps the copy.
[[nodiscard]] std::expected<void, Error> disable(const state::ClientHandle& handle);

// Posts the recovery key to every active conversation not yet told it; logs failures. Saves
// after every pass, also when nobody was told. With the client-state lock held, released at the
// posts' network waits when the caller allows it; a conversation whose sender is at work is told
// in a later pass, and a key replaced meanwhile is not marked as told.
void announce_recovery_key(State& state, const net::Client& api, const BackupKeys& keys);

// The own backup's part of the round's backup step under the lock (the queued rejoin requests go
// first, in rejoin.hpp): the announcement of the key in force. Never fails.
std::vector<ClientEvent> run_step(State& state, const net::Client& api);

// The backup's turn with the server after the round's locked work, without the lock: a new
// phrase left unsettled is settled first (the copy put back under the phrase in force, or
// deleted when none is), then the schedule (forced 30 days after the last upload, otherwise a
// daily check that uploads a changed bundle). Logs its failures; never fails.
std::vector<ClientEvent> scheduled_upload(const state::ClientHandle& handle);

}  // namespace zolt_client::backup
