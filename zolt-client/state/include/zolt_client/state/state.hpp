#pragma once
// The in-memory client state of one signed-in device, and its save into the state file.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bytes.hpp"
#include "jsonrec/value.hpp"
#include "zolt_client/base/error.hpp"
#include "zolt_client/base/mls.hpp"
#include "zolt_client/kt/records.hpp"
#include "zolt_client/message/contact.hpp"
#include "zolt_client/net/config.hpp"
#include "zolt_client/sealed/state.hpp"
#include "zolt_client/state/saved.hpp"
#include "zolt_client/state/state_file.hpp"
#include "zolt_proto/records.hpp"

namespace zolt_client {

struct State {
  std::string device_id;
  crypto::SecretBytes auth_secret;  // 32-byte Ed25519 seed of the request-signing key
  std::shared_ptr<MlsAccess> mls;
  zolt_proto::SignedAttestation attestation;
  std::map<std::string, zolt_proto::HomeKeys> home_keys;
  std::map<std::string, Contact> contacts;
  ConversationInfo::Map conversations;
  Message::Map messages;
  net::Config config;  // `api` and `homes` are saved; the rest is rebuilt on restore
  kt::KtState kt;
  sealed::SealedState sealed;
  LinkState link;
  BackupState backup;
  RichState rich;
  WsState ws;
  TeamState teams;
  // The stored text of a lenient member that did not read. It is written back while the
  // member still holds its default; once the member is given a value, that value is saved.
  struct KeptTexts {
    std::optional<KeyText> rich, ws, teams;
  } kept;
  std::optional<StateFile> file;

  // Writes the whole state into the state file. The caller holds the client-state lock.
  std::expected<void, Error> save() const;
  // The saved record's JSON text and the plaintext framing, for save and its tests.
  std::expected<crypto::SecretBytes, Error> plaintext() const;

  // The size of the last plaintext built, to size the next one.
  mutable std::size_t size_hint_ = 0;

  // The account of the own device identity, or "" when it does not parse.
  std::string my_user_id() const;
  // Ids of the stored conversations whose `active` is true, in ascending order.
  std::vector<std::string> active_conversations() const;

  // Takes the conversation's accounts and `active` from its group; a direct conversation that
  // now holds three or more accounts becomes a group. An unknown id changes nothing.
  void refresh_members(std::string_view conversation_id, const MlsConversation& group);
  // The first stored message of the conversation with this id, or nullptr.
  const Message* message(std::string_view conversation_id, std::string_view message_id) const;
  Message* message(std::string_view conversation_id, std::string_view message_id);
};

// Rebuilds the MLS engine from its stored blob (possibly empty) for the device identity and its
// signature public key; the error is the engine's text.
using MlsRestoreWithKey = std::function<std::expected<std::shared_ptr<MlsAccess>, std::string>(
    std::string_view device_id, crypto::ByteView signature_public_key, crypto::ByteView blob)>;
// The same from the blob alone.
using MlsRestore =
    std::function<std::expected<std::shared_ptr<MlsAccess>, std::string>(crypto::ByteView blob)>;

// The state from an opened state file's plaintext: "corrupt state", "state: {}" with the
// reader's message, "state version {} not supported", a signing secret or MLS key that does not
// decode as Security with the decoder's text, or the engine's failure as Crypto. The caller
// zeroes the plaintext.
std::expected<State, Error> restore_state(crypto::ByteView plaintext, StateFile file,
                                          const MlsRestoreWithKey& restore);
std::expected<State, Error> restore_state(crypto::ByteView plaintext, StateFile file,
                                          const MlsRestore& restore);

// First come, first served: the sync round unlocks and relocks expecting waiting commands to get
// in between.
class FairMutex {
 public:
  void lock();
  void unlock();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::uint64_t next_ = 0;
  std::uint64_t serving_ = 0;
};

// The state behind the client-state lock.
struct SharedState {
  FairMutex lock;
  State state;
};

}  // namespace zolt_client
