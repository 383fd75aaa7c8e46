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
  crypto::SecretBytes plain;
  // Sized from the previous save, so the buffer seldom has to move while it fills (when it
  // does, the zeroing allocator clears the old block).
  plain.reserve(std::max<std::size_t>(128, size_hint_ + size_hint_ / 8));
  plain.resize(4);
  {
    SecretSink sink(plain);
    jsonrec::Writer w(sink, jsonrec::Form::stored);
    saved::write(w, *this);
  }
  const std::size_t json_len = plain.size() - 4;
  if (json_len > 0xffffffffu) return std::unexpected(Error::storage("state too large"));
  plain[0] = static_cast<std::uint8_t>(json_len >> 24);
  plain[1] = static_cast<std::uint8_t>(json_len >> 16);
  plain[2] = static_cast<std::uint8_t>(json_len >> 8);
  plain[3] = static_cast<std::uint8_t>(json_len);
  if (mls) {
    auto blob = mls->export_state();
    if (!blob) return std::unexpected(Error::from_core_text(std::move(blob.error())));
    const std::size_t at = plain.size();
    plain.resize(at + blob->size());
    if (!blob->empty()) std::memcpy(plain.data() + at, blob->data(), blob->size());
  }
  size_hint_ = plain.size();
  return plain;
}

std::expected<PendingSave, Error> State::snapshot() const {
  if (!file) return std::unexpected(Error::storage("no state file"));
  auto number = commit_state(*file, *this);
  if (!number) return std::unexpected(std::move(number.error()));
  return PendingSave(*file, *number);
}

std::expected<void, Error> State::save() const {
  auto pending = snapshot();
  if (!pending) return std::unexpected(std::move(pending.error()));
  return std::move(*pending).write();
}

std::string State::my_user_id() const {
  auto u = zolt_proto::user_id_of(device_id);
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
  conv.members = std::move(accounts);
  conv.active = group.active();
  if (conv.kind == ConvKind::direct && conv.members.size() >= 3) conv.kind = ConvKind::group;
}

void FairMutex::lock() {
  std::unique_lock l(m_);
  const std::uint64_t ticket = next_++;
  cv_.wait(l, [&] { return serving_ == ticket; });
  owner_ = std::this_thread::get_id();
  lock_rule::taken();
}

bool FairMutex::try_lock_for(std::chrono::milliseconds wait) {
  std::unique_lock l(m_);
  if (!cv_.wait_for(l, wait, [&] { return serving_ == next_; })) return false;
  ++next_;
  owner_ = std::this_thread::get_id();
  lock_rule::taken();
  return true;
}

bool FairMutex::held_here() const {
  std::lock_guard l(m_);
  return owner_ == std::this_thread::get_id();
}

SharedState::SharedState() : lanes(std::make_unique<ConversationLanes>()) {
  state.behind.shared_ = this;
}

SharedState::~SharedState() = default;

void SavedView::publish(std::shared_ptr<store::Database> db, std::uint64_t commit) {
  std::lock_guard l(m_);
  db_ = std::move(db);
  commit_ = commit;
}

std::shared_ptr<const ViewedState> SavedView::cached(Cached& c, bool whole) const {
  std::lock_guard l(m_);
  if (c.state && c.commit == commit_) return c.state;
  auto db = db_.lock();
  if (!db) return c.state;
  auto reader = db->reader();
  if (!reader) return c.state;
  auto plain = read_state_plaintext(**reader, whole);
  if (!plain) return c.state;
  auto parts = split_state_plaintext(*plain);
  if (!parts) return c.state;
  auto viewed = read_state_view(parts->json);
  if (!viewed) return c.state;
  c.state = std::make_shared<const ViewedState>(std::move(*viewed));
  c.commit = commit_;
  return c.state;
}

std::shared_ptr<const ViewedState> SavedView::read() const {
  return cached(members_, false);
}

std::shared_ptr<const ViewedState> SavedView::read_whole() const {
  return cached(whole_, true);
}

std::shared_ptr<store::Database> SavedView::database() const {
  std::lock_guard l(m_);
  return db_.lock();
}

std::optional<Message::List> SavedView::read_list(std::string_view conversation) const {
  std::shared_ptr<store::Database> db;
  {
    std::lock_guard l(m_);
    db = db_.lock();
  }
  if (!db) return std::nullopt;
  auto reader = db->reader();
  if (!reader) return std::nullopt;
  auto rows = read_message_rows(**reader, conversation);
  if (!rows) return std::nullopt;
  return std::move(*rows);
}

void FairMutex::unlock() {
  lock_rule::given_up();
  std::lock_guard l(m_);
  owner_ = {};
  ++serving_;
  cv_.notify_all();
}

}  // namespace zolt_client::inline state
