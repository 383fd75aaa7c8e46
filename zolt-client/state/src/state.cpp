/*
 * Saves a State and serves its readers. `plaintext` lays out the JSON record and the engine's
 * export, and `snapshot` commits the state to its file and returns a save that is finished now or
 * later. `CommittedView` reads the last published commit from the database, each time inside one
 * read transaction, and keeps the parsed view until its content changes. `FairMutex` grants its
 * lock in order of arrival.
 */
#include "zolt_client/state/state.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "crypto/crypto.hpp"
#include "zolt_client/base/lock_rule.hpp"
#include "zolt_client/state/database.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_proto/encoding.hpp"
#include "zolt_proto/identity.hpp"

namespace zolt_client::inline state {

ZOLT_VALUE_DEFINE(State)

std::expected<crypto::SecretBytes, Error> State::plaintext() const {
  // The reserve adds an eighth to the last size: after a save of 8000 bytes it asks for 9000, and
  // after one of 100 bytes the floor of 128 applies.
  crypto::SecretBytes plain;
  // Sized from the previous save, so the buffer seldom has to move while it fills (when it
  // does, the zeroing allocator clears the old block).
  plain.reserve(std::max<std::size_t>(128, size_hint_ + size_hint_ / 8));
  // Room for the length of the JSON, known only once it is written.
  plain.resize(4);
  {
    SecretSink sink(plain);
    jsonrec::Writer w(sink, jsonrec::Form::stored);
    saved::write(w, *this);
  }
  const std::size_t json_len = plain.size() - 4;
  // The length has to fit the four bytes of the header, written high byte first: 300 bytes of JSON
  // give 00 00 01 2c.
  if (json_len > 0xffffffffu) return std::unexpected(Error::storage("state too large"));
  plain[0] = static_cast<std::uint8_t>(json_len >> 24);
  plain[1] = static_cast<std::uint8_t>(json_len >> 16);
  plain[2] = static_cast<std::uint8_t>(json_len >> 8);
  plain[3] = static_cast<std::uint8_t>(json_len);
  if (mls) {
    auto blob = mls->export_state();
    if (!blob) return std::unexpected(Error::from_core_text(std::move(blob.error())));
    // The export follows the JSON directly and runs to the end, so it needs no length of its own.
    // Without an engine the plaintext ends after the JSON.
    const std::size_t at = plain.size();
    plain.resize(at + blob->size());
    if (!blob->empty()) std::memcpy(plain.data() + at, blob->data(), blob->size());
  }
  size_hint_ = plain.size();
  return plain;
}

// The returned save carries the number of this commit. Finishing it is up to the caller: `save`
// writes it at once, `commit_into` can pass it on.
std::expected<PendingSave, Error> State::snapshot() const {
  if (!file) return std::unexpected(Error::storage("no state file"));
  auto number = commit_state(*file, *this);
  if (!number) return std::unexpected(std::move(number.error()));
  return PendingSave(*file, *number);
}

std::expected<void, Error> State::commit_into(std::optional<PendingSave>* later) const {
  // Null means that nobody will finish the save later, so it is written now. Otherwise the new
  // pending save replaces what `later` held; if the commit fails, `later` is untouched.
  if (!later) return save();
  auto pending = snapshot();
  if (!pending) return std::unexpected(std::move(pending.error()));
  later->emplace(std::move(*pending));
  return {};
}

std::expected<void, Error> State::save() const {
  auto pending = snapshot();
  if (!pending) return std::unexpected(std::move(pending.error()));
  return std::move(*pending).write();
}

std::string State::my_user_id() const {
  auto u = zolt_proto::user_id_of(device_id);
  // An id that does not parse gives an empty string, which callers must not take for an account.
  return u ? *u : std::string();
}

std::vector<std::string> State::active_conversations() const {
  std::vector<std::string> out;
  for (const auto& [id, conv] : conversations)
    if (conv.active) out.push_back(id);
  return out;
}

void State::refresh_members(std::string_view conversation_id, const MlsConversation& group) {
  std::vector<std::string> accounts;
  // Several identities can belong to one account, so the list is sorted and made unique: two of A
  // and one of B give A, B. Identities without a user id are skipped.
  for (const auto& identity : group.members())
    if (auto u = zolt_proto::user_id_of(identity)) accounts.push_back(std::move(*u));
  std::sort(accounts.begin(), accounts.end());
  accounts.erase(std::unique(accounts.begin(), accounts.end()), accounts.end());
  auto it = conversations.find(std::string(conversation_id));
  if (it == conversations.end()) return;
  ConversationInfo& conv = it->second;
  // An account that joins after the recovery key was announced has not seen it: announce again.
  for (const auto& a : accounts)
    if (std::find(conv.members.begin(), conv.members.end(), a) == conv.members.end()) {
      backup.announced.erase(conv.id);
      break;
    }
  // Replaced only after the comparison above, which needs the old list to spot new accounts.
  conv.members = std::move(accounts);
  conv.active = group.active();
  // A direct conversation becomes a group at three accounts; falling back to two does not undo it
  // here.
  if (conv.kind == ConvKind::direct && conv.members.size() >= 3) conv.kind = ConvKind::group;
}

void FairMutex::lock() {
  std::unique_lock l(m_);
  // With `next_` and `serving_` both 5, the first caller draws 5 and goes on; the second draws 6
  // and waits until `unlock` raises `serving_` to 6. `m_` guards only these fields and is released
  // on return, while the lock itself stays held.
  const std::uint64_t ticket = next_++;
  cv_.wait(l, [&] { return serving_ == ticket; });
  owner_ = std::this_thread::get_id();
  lock_rule::taken();
}

bool FairMutex::held_here() const {
  std::lock_guard l(m_);
  // False for every thread while the lock is free, since `unlock` resets the owner to the id of no
  // thread.
  return owner_ == std::this_thread::get_id();
}

SharedState::SharedState() : lanes(std::make_unique<ConversationLanes>()) {
  // A pointer back to this object, valid only while it stays at this address.
  state.behind.shared_ = this;
}

SharedState::~SharedState() = default;

void CommittedView::publish(std::shared_ptr<store::Database> db, std::uint64_t commit) {
  std::lock_guard l(m_);
  // Held weakly, so the view does not keep a database open. It is set together with the commit
  // number under one mutex, so a reader sees a matching pair.
  db_ = std::move(db);
  commit_ = commit;
}

std::shared_ptr<store::Database> CommittedView::database() const {
  std::lock_guard l(m_);
  return db_.lock();
}

namespace {

// The engine as the readers see it: the client records of the last commit, read only; no group
// is held and nothing changes.
class CommittedRecords final : public MlsAccess {
 public:
  CommittedRecords(std::map<std::string, crypto::SecretBytes> records, crypto::Bytes key)
      : records_(std::move(records)), key_(std::move(key)) {}
  std::expected<std::unique_ptr<MlsConversation>, MlsError> conversation(crypto::ByteView) override {
    return std::unexpected(refused());
  }
  crypto::Bytes signature_public_key() const override { return key_; }
  std::expected<crypto::SecretBytes, MlsError> export_state() const override {
    return std::unexpected(refused());
  }
  std::expected<std::unique_ptr<MlsConversation>, MlsError> create_conversation(
      std::optional<crypto::ByteView>) override {
    return std::unexpected(refused());
  }
  std::expected<std::unique_ptr<MlsConversation>, MlsError> join(crypto::ByteView) override {
    return std::unexpected(refused());
  }
  std::expected<void, MlsError> forget_conversation(const MlsConversation&) override {
    return std::unexpected(refused());
  }
  std::expected<crypto::Bytes, MlsError> key_package() override { return std::unexpected(refused()); }
  // This result type cannot carry a refusal, so a default value is returned; `erase_client_record`
  // likewise does nothing.
  MlsMessageKind message_kind(crypto::ByteView) const override { return {}; }
  std::expected<MlsCheckedKeyPackage, MlsError> check_key_package(crypto::ByteView) const override {
    return std::unexpected(refused());
  }
  std::optional<crypto::SecretBytes> client_record(std::string_view name) const override {
    auto it = records_.find(std::string(name));
    if (it == records_.end()) return std::nullopt;
    return it->second;
  }
  std::expected<void, MlsError> put_client_record(std::string_view, crypto::ByteView) override {
    return std::unexpected(refused());
  }
  void erase_client_record(std::string_view) override {}

 private:
  static MlsError refused() { return MlsError("the state as last committed is read only"); }
  std::map<std::string, crypto::SecretBytes> records_;
  crypto::Bytes key_;
};

// Runs `read` on a reader inside one read transaction, so what it reads is of one commit.
template <class F>
auto in_one_read(store::Database& db, F&& read)
    -> std::optional<decltype(read(std::declval<store::Connection&>()))> {
  // An empty outer result means the read never ran; `read` may return an optional of its own, so
  // callers check both levels.
  auto reader = db.reader();
  if (!reader) return std::nullopt;
  if (!(*reader)->exec("BEGIN")) return std::nullopt;
  auto out = read(**reader);
  (void)(*reader)->exec("COMMIT");
  return out;
}

}  // namespace

std::shared_ptr<const ViewedState> CommittedView::read() const {
  std::shared_ptr<store::Database> db;
  std::uint64_t commit = 0;
  {
    std::lock_guard l(m_);
    db = db_.lock();
    if (!db) return nullptr;
    // Nothing was published since the held view was read, so the database is not touched.
    if (read_ && read_commit_ == commit_) return read_;
    // Noted before the read. If a newer commit lands meanwhile, the view may be newer than this
    // number, which at worst costs another read next time.
    commit = commit_;
  }
  // Read without the view's mutex, so a commit publishing meanwhile does not wait for it. The
  // small members and the client records are read on every publication, but parsed again only
  // when they differ from those of the view held (a commit of messages alone keeps it).
  struct Got {
    std::shared_ptr<const ViewedState> view;
    crypto::Bytes digest;
  };
  auto got = in_one_read(*db, [&](store::Connection& c) -> std::optional<Got> {
    auto plain = read_state_plaintext(c, false);
    if (!plain) return std::nullopt;
    auto records = read_client_records(c);
    if (!records) return std::nullopt;
    crypto::SecretBytes all = std::move(*plain);
    for (const auto& [name, value] : *records) {
      // The sizes go into the digest to mark the borders: without them, name "ab" with value "c"
      // would hash like "a" with "bc".
      const std::uint64_t sizes[2] = {name.size(), value.size()};
      const auto* at = reinterpret_cast<const std::uint8_t*>(sizes);
      all.insert(all.end(), at, at + sizeof sizes);
      all.insert(all.end(), name.begin(), name.end());
      all.insert(all.end(), value.begin(), value.end());
    }
    Got out{nullptr, crypto::blake2b(all, 16)};
    {
      std::lock_guard l(m_);
      // The same content keeps the same view object. The code after the read still advances
      // `read_commit_`, so the next call can take the quick way out.
      if (read_ && out.digest == read_digest_) {
        out.view = read_;
        return out;
      }
    }
    // The records appended for the digest lie behind the JSON, and only the JSON part is used
    // here.
    auto parts = split_state_plaintext(all);
    if (!parts) return std::nullopt;
    auto v = read_state_view(parts->json);
    if (!v) return std::nullopt;
    v->state.mls = std::make_shared<CommittedRecords>(std::move(*records), v->mls_key);
    out.view = std::make_shared<const ViewedState>(std::move(*v));
    return out;
  });
  std::lock_guard l(m_);
  // A failed read falls back to the view held so far, which may be older or null.
  if (!got || !*got) return read_;
  // A slow reader of commit 7 that ends after one of commit 8 must not put the older view back; it
  // still returns its own.
  if (!read_ || commit >= read_commit_) {
    read_ = (*got)->view;
    read_commit_ = commit;
    read_digest_ = (*got)->digest;
  }
  return (*got)->view;
}

std::optional<Message::List> CommittedView::read_list(std::string_view conversation) const {
  auto db = database();
  if (!db) return std::nullopt;
  auto rows = in_one_read(*db, [&](store::Connection& c) { return read_message_rows(c, conversation); });
  // No value means the read failed or the database is gone, unlike an empty list.
  if (!rows || !*rows) return std::nullopt;
  return std::move(**rows);
}

bool CommittedView::for_each(const Messages::VisitIn& visit) const {
  auto db = database();
  if (!db) return false;
  // `visit` runs inside the read transaction, so all the rows it sees are of one commit.
  auto done = in_one_read(*db, [&](store::Connection& c) { return for_each_message_row(c, visit); });
  return done && *done;
}

void FairMutex::unlock() {
  lock_rule::given_up();
  std::lock_guard l(m_);
  owner_ = {};
  ++serving_;
  // Only the holder of the next ticket can go on, and `notify_one` might wake another waiter and
  // leave that one asleep.
  cv_.notify_all();
}

}  // namespace zolt_client::inline state
