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
#include "zolt_client/kt/records.hpp"
#include "zolt_client/lib/error.hpp"
#include "zolt_client/lib/mls.hpp"
#include "zolt_client/lib/records.hpp"
#include "zolt_client/lib/state_file.hpp"
#include "zolt_client/net/config.hpp"
#include "zolt_client/sealed/state.hpp"
#include "zolt_proto/records.hpp"

namespace zolt_client {

// A member whose record type is not part of this library yet: kept as the parsed JSON it was
// stored as (member order kept) and written back unchanged. Each one moves to its typed record
// as that record arrives; the member writers below keep the file format either way.
using PendingRecord = jsonrec::Content;
PendingRecord empty_object();

struct State {
  std::string device_id;
  crypto::SecretBytes auth_secret;  // 32-byte Ed25519 seed of the request-signing key
  std::shared_ptr<MlsEngine> mls;
  zolt_proto::SignedAttestation attestation;
  std::map<std::string, zolt_proto::HomeKeys> home_keys;
  std::map<std::string, Contact> contacts;
  // PENDING typed records: ConversationInfo and Message.
  std::map<std::string, PendingRecord> conversations;
  std::map<std::string, std::vector<PendingRecord>> messages;
  net::Config config;  // `api` and `homes` are saved; the rest is rebuilt on restore
  kt::KtState kt;
  sealed::SealedState sealed;
  // PENDING typed records: LinkState, BackupState, RichState, WsState, TeamState.
  PendingRecord link = empty_object();
  PendingRecord backup = empty_object();
  PendingRecord rich = empty_object();
  PendingRecord ws = empty_object();
  PendingRecord teams = empty_object();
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
};

// Rebuilds the MLS engine from its stored blob (possibly empty); the error is the engine's text.
using MlsRestore = std::function<std::expected<std::shared_ptr<MlsEngine>, std::string>(crypto::ByteView blob)>;

// The state from an opened state file's plaintext: "corrupt state", "state: {}" with the
// reader's message, "state version {} not supported", or the engine's failure as Crypto.
// Members this library does not know yet are kept as they were read. The caller zeroes the
// plaintext.
std::expected<State, Error> restore_state(crypto::ByteView plaintext, StateFile file, const MlsRestore& restore);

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
