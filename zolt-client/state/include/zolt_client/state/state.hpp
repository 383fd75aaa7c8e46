#pragma once
// The in-memory client state of one signed-in device, and its save into the state database.

#include <atomic>
#include <chrono>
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
#include <thread>
#include <type_traits>
#include <vector>

#include "crypto/bytes.hpp"
#include "jsonrec/jsonrec.hpp"
#include "jsonrec/value.hpp"
#include "zolt_client/base/error.hpp"
#include "zolt_client/base/mls.hpp"
#include "zolt_client/base/value.hpp"
#include "zolt_client/net/config.hpp"
#include "zolt_client/records/kt/records.hpp"
#include "zolt_client/records/message/contact.hpp"
#include "zolt_client/records/message/conversation.hpp"
#include "zolt_client/records/message/message.hpp"
#include "zolt_client/records/rich/rich_state.hpp"
#include "zolt_client/records/sealed/state.hpp"
#include "zolt_client/records/team/team_state.hpp"
#include "zolt_client/records/workspace/prefs.hpp"
#include "zolt_client/state/backup.hpp"
#include "zolt_client/state/link.hpp"
#include "zolt_client/state/messages.hpp"
#include "zolt_client/state/state_file.hpp"
#include "zolt_proto/records.hpp"

// The members of the state that are saved as they are, in their order in the stored record:
// those before the endpoints, then those after them. X(member, rule): `required` members must be
// in the record, `or_default` ones read as their default when absent, `lenient` ones also take a
// value that does not read (its text is kept and written back while the member holds its
// default). A new saved member is its declaration in `State` and one line here; its reading,
// writing and restoring follow from the line.
#define ZOLT_STATE_SAVED_FIRST(X) \
  X(attestation, required)        \
  X(home_keys, required)          \
  X(contacts, required)           \
  X(conversations, required)      \
  X(messages, required)
#define ZOLT_STATE_SAVED_REST(X) \
  X(kt, or_default)              \
  X(sealed, or_default)          \
  X(link, or_default)            \
  X(backup, or_default)          \
  X(rich, lenient)               \
  X(ws, lenient)                 \
  X(teams, lenient)

namespace zolt_client::inline state {

namespace saved {
enum class Rule { required, or_default, lenient };
struct Nothing {};
// What the live state keeps beside a member: the stored text of a lenient member that did not read.
template <Rule R>
using KeptText = std::conditional_t<R == Rule::lenient, std::optional<KeyText>, Nothing>;
// The stored record's type of a member: the messages as their lists.
template <class T>
struct StoredAs {
  using type = T;
};
template <>
struct StoredAs<Messages> {
  using type = Message::Map;
};
// How the stored record holds a member: a lenient one with the text it kept.
template <class T, Rule R>
using Stored = std::conditional_t<R == Rule::lenient, jsonrec::Kept<typename StoredAs<T>::type>,
                                  typename StoredAs<T>::type>;
// The record field of a listed member, by its rule.
template <Rule R, class S, class T>
constexpr auto field(std::string_view key, T S::*member) {
  if constexpr (R == Rule::required)
    return jsonrec::field(key, member);
  else
    return jsonrec::field(key, member).or_default();
}
}  // namespace saved

struct SharedState;

// The client-state lock a live state stands behind, for the operations that release it while
// they wait on the network (network_wait.hpp). A copy of the state stands behind none, and a state
// assigned into a live one keeps the live one's.
class LockLink {
 public:
  LockLink() = default;
  LockLink(const LockLink&) noexcept {}
  LockLink(LockLink&&) noexcept {}
  LockLink& operator=(const LockLink&) noexcept { return *this; }
  LockLink& operator=(LockLink&&) noexcept { return *this; }
  SharedState* shared() const { return shared_; }

 private:
  friend struct SharedState;
  SharedState* shared_ = nullptr;
};

struct State {
  ZOLT_VALUE_MEMBERS(State)

  std::string device_id;
  crypto::SecretBytes auth_secret;  // 32-byte Ed25519 seed of the request-signing key
  std::shared_ptr<MlsAccess> mls;
  zolt_proto::SignedAttestation attestation;
  std::map<std::string, zolt_proto::HomeKeys> home_keys;
  std::map<std::string, Contact> contacts;
  ConversationInfo::Map conversations;
  Messages messages;
  net::Config config;  // `api` and `homes` are saved; the rest is rebuilt on restore
  records::KtState kt;
  records::SealedState sealed;
  LinkState link;
  BackupState backup;
  RichState rich;
  WsState ws;
  TeamState teams;
  // The stored text of a lenient member that did not read. It is written back while the
  // member still holds its default; once the member is given a value, that value is saved.
  struct KeptTexts {
#define ZOLT_STATE_KEPT(name, rule) saved::KeptText<saved::Rule::rule> name;
    ZOLT_STATE_SAVED_FIRST(ZOLT_STATE_KEPT) ZOLT_STATE_SAVED_REST(ZOLT_STATE_KEPT)
#undef ZOLT_STATE_KEPT
  } kept;
  std::optional<StateFile> file;
  // The shared state this one is the live state of: its readers are told of every commit.
  LockLink behind;

  // Commits what changed since the last save into the database, durably. The caller holds the
  // client-state lock.
  [[nodiscard]] std::expected<void, Error> save() const;
  // The same commit, answered through a PendingSave for callers that answer once the lock is
  // released. The caller holds the lock.
  [[nodiscard]] std::expected<PendingSave, Error> snapshot() const;
  // The commit left in `later` for a caller that writes it once the lock is released; without
  // one, saved now. The caller holds the lock.
  [[nodiscard]] std::expected<void, Error> commit_into(std::optional<PendingSave>* later) const;
  // The saved record's JSON text and the plaintext framing, for save and its tests.
  [[nodiscard]] std::expected<crypto::SecretBytes, Error> plaintext() const;

  // The size of the last plaintext built, to size the next one.
  mutable std::size_t size_hint_ = 0;

  // The account of the own device identity, or "" when it does not parse.
  std::string my_user_id() const;
  // Ids of the stored conversations whose `active` is true, in ascending order.
  std::vector<std::string> active_conversations() const;

  // Takes the conversation's accounts and `active` from its group; a direct conversation that
  // now holds three or more accounts becomes a group. An unknown id changes nothing.
  void refresh_members(std::string_view conversation_id, const MlsConversation& group);
};

// The persisted form of the client state: its JSON text (the state database holds a row per
// member, the older state file held the text whole). It reads with the record toolkit: the four
// members that open it, then the members of the list above with the
// endpoints between its two parts; keys in any order, also as an array of the values. A lenient
// member that does not read as its record is not dropped but kept as the text it was stored as
// and written back unchanged (one warning is logged), so an older or damaged reader never
// destroys what a member held. `State::save` writes the live state in the same form without a
// copy of it, so the two write the same bytes.
struct Saved {
  JSONREC_ENTRIES(Saved)
  std::uint32_t v = 1;
  std::string device_id;
  KeyText auth_secret;  // base64 of the 32-byte request-signing seed
  std::string mls_key;  // base64 of the MLS signature public key
#define ZOLT_SAVED_MEMBER(name, rule) saved::Stored<decltype(State::name), saved::Rule::rule> name;
  ZOLT_STATE_SAVED_FIRST(ZOLT_SAVED_MEMBER)
  std::string endpoints_api;
  std::map<std::string, std::string> endpoints_homes;
  ZOLT_STATE_SAVED_REST(ZOLT_SAVED_MEMBER)
#undef ZOLT_SAVED_MEMBER

  friend bool operator==(const Saved&, const Saved&) = default;

  static auto json_table();

  // One whole JSON document; the error is the reader's. Logs one warning for each lenient member
  // kept as stored text.
  [[nodiscard]] static jsonrec::Result<Saved> from_json(crypto::ByteView json);
  static jsonrec::Result<Saved> from_str(std::string_view json);
  // The compact text, in a buffer zeroed when freed. `v` is always written as 1.
  crypto::SecretBytes to_json() const;
};

namespace saved {
// Writes the live state as the stored record (the writer in the stored form).
void write(jsonrec::Writer& w, const State& st);
// Each member of the stored record but the messages, by its key, as its own compact text in the
// stored form (the text the record holds for it), in the record's order.
using MemberSink = std::function<void(std::string_view key, crypto::ByteView json)>;
void write_members(const State& st, const MemberSink& out);
}  // namespace saved

// Rebuilds the MLS engine from its stored blob (possibly empty) for the device identity and its
// signature public key; the error is the engine's.
using MlsRestoreWithKey = std::function<std::expected<std::shared_ptr<MlsAccess>, MlsError>(
    std::string_view device_id, crypto::ByteView signature_public_key, crypto::ByteView blob)>;
// The same from the blob alone.
using MlsRestore = std::function<std::expected<std::shared_ptr<MlsAccess>, MlsError>(crypto::ByteView blob)>;

// The state from an opened state file's plaintext: "corrupt state", "state: {}" with the
// reader's message, "state version {} not supported", a signing secret or MLS key that does not
// decode as Security with the decoder's text, or the engine's failure as Crypto. The caller
// zeroes the plaintext. The configuration is `net::restored_config` over `env`, the same
// variables sign-in reads.
[[nodiscard]] std::expected<State, Error> restore_state(
    crypto::ByteView plaintext, StateFile file, const MlsRestoreWithKey& restore,
    const net::Environment& env = net::process_environment());
[[nodiscard]] std::expected<State, Error> restore_state(
    crypto::ByteView plaintext, StateFile file, const MlsRestore& restore,
    const net::Environment& env = net::process_environment());
// The state the data folder of `file` holds (a state file moved into the database first), its
// messages read with their places so the next save writes only what changes; nothing when the
// folder holds no state. The errors of `restore_state` and of the database.
[[nodiscard]] std::expected<std::optional<State>, Error> restore_saved_state(
    const StateFile& file, const MlsRestoreWithKey& restore,
    const net::Environment& env = net::process_environment());
// Rebuilds the MLS engine over the stored rows of its key store, read as it needs them.
using MlsRestoreOverRows = std::function<std::expected<std::shared_ptr<MlsAccess>, MlsError>(
    std::string_view device_id, crypto::ByteView signature_public_key, std::shared_ptr<MlsStoreRows> rows)>;
// The same, the engine made by `over_rows` when the database keeps the key store as rows (so the
// start reads none of its groups), else by `restore` from the whole store.
[[nodiscard]] std::expected<std::optional<State>, Error> restore_saved_state(
    const StateFile& file, const MlsRestoreWithKey& restore, const MlsRestoreOverRows& over_rows,
    const net::Environment& env = net::process_environment());
// The saved record's JSON text read back as a state without keys, engine or file (the readers'
// state); Storage "state: {}" when it does not read.
struct ViewedState;
[[nodiscard]] std::expected<ViewedState, Error> read_state_view(std::string_view json);

// The state as last committed: what the page's readers answer from, read from a reader
// connection of the database, never behind the client-state lock (every finished change is
// committed, so it holds every finished change and nothing half done). No device keys and no
// state file; of the MLS engine only the client records, read only.
struct ViewedState {
  State state;
  crypto::Bytes mls_key;  // the MLS signature public key
};
class CommittedView {
 public:
  // A commit now in `db`; the caller holds the client-state lock.
  void publish(std::shared_ptr<store::Database> db, std::uint64_t commit);
  // The state of the last published commit without its messages (every list there, empty), read
  // from a reader once per publication (parsed only when its small members changed); none before
  // the first commit or once the state is removed.
  std::shared_ptr<const ViewedState> read() const;
  // The messages of one conversation as the last commit holds them, read by its index; none when
  // it has no list or nothing was published.
  std::optional<Message::List> read_list(std::string_view conversation) const;
  // Every stored message of the last commit, conversations in ascending order and each in its
  // stored order, read row by row (the history is never held whole); false when nothing was
  // published or the rows do not read.
  bool for_each(const Messages::VisitIn& visit) const;
  // The database of the last published commit, for a reader of its own; none before the first
  // commit or once the state is removed.
  std::shared_ptr<store::Database> database() const;

 private:
  mutable std::mutex m_;
  std::weak_ptr<store::Database> db_;  // not kept open by the view once the state is removed
  std::uint64_t commit_ = 0;
  mutable std::uint64_t read_commit_ = 0;
  mutable std::shared_ptr<const ViewedState> read_;
  mutable crypto::Bytes read_digest_;  // of the small members and client records `read_` holds
};

// First come, first served: the sync round unlocks and relocks expecting waiting commands to get
// in between. It knows which thread holds it, for the operations that release it while they wait
// on the network and for the rule that no request waits while it is held (base/lock_rule.hpp).
class FairMutex {
 public:
  void lock();
  void unlock();
  // Whether the calling thread holds it.
  bool held_here() const;

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::uint64_t next_ = 0;
  std::uint64_t serving_ = 0;
  std::thread::id owner_;
};

struct ConversationLanes;

// The state behind the client-state lock, with the senders' turns of its conversations
// (network_wait.hpp).
struct SharedState {
  SharedState();
  ~SharedState();
  SharedState(const SharedState&) = delete;
  SharedState& operator=(const SharedState&) = delete;

  FairMutex lock;
  State state;
  std::unique_ptr<ConversationLanes> lanes;
  // What the readers answer from without the lock: the state's last commit.
  CommittedView committed;
  // The search index's work after start (start_index_work), ended first when this goes.
  std::jthread index_work;
  // This run found the state older than the proof of its age: it was put back from an earlier
  // copy (age.hpp).
  std::atomic<bool> older_copy{false};
};

}  // namespace zolt_client::inline state
