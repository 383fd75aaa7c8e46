/*
 * Turns the live client state into the plaintext of its state file and hands it over for sealing.
 * The plaintext is a four-byte length, the JSON record, and then the exported MLS state if there
 * is one. The JSON passes piece by piece through a scratch string that is wiped after each
 * transfer into the secret buffer. Also here are lookups over the state and a mutex that serves
 * its waiters in order of arrival.
 */
#include "zolt_client/lib/state.hpp"

#include <algorithm>
#include <cstring>

#include "crypto/crypto.hpp"
#include "zolt_client/lib/json.hpp"
#include "zolt_proto/encoding.hpp"
#include "zolt_proto/identity.hpp"

namespace zolt_client {
namespace {

// Writes the saved record in pieces into a secret buffer. Before each piece the scratch text is
// emptied, zeroed and sized to an upper bound of the piece, so it never grows while it holds
// state and no unzeroed copy is left behind; the secret buffer zeroes itself as it grows.
class SecretJson {
 public:
  explicit SecretJson(crypto::SecretBytes& out) : out_(out), w_(scratch_) { scratch_.reserve(kChunk); }
  ~SecretJson() { zero(); }
  SecretJson(const SecretJson&) = delete;
  SecretJson& operator=(const SecretJson&) = delete;

  // The writer, with room for at least `bound` more bytes without growing.
  jsonrec::Writer& piece(std::size_t bound) {
    // The bound is the caller's promise: text longer than it could make the scratch string
    // reallocate while it holds state. Flushing first means any reservation below moves an empty
    // string.
    if (scratch_.size() + bound > scratch_.capacity()) {
      flush();
      if (scratch_.capacity() < bound) scratch_.reserve(bound);  // empty and zeroed: nothing leaks
    }
    return w_;
  }
  void flush() {
    if (scratch_.empty()) return;
    const std::size_t at = out_.size();
    // Reserves double the old capacity when short, so many pieces do not each cause a move.
    if (out_.capacity() < at + scratch_.size()) out_.reserve(std::max(2 * out_.capacity(), at + scratch_.size()));
    out_.resize(at + scratch_.size());
    std::memcpy(out_.data() + at, scratch_.data(), scratch_.size());
    zero();
  }

 private:
  static constexpr std::size_t kChunk = 256 * 1024;
  void zero() {
    // The wipe must precede `clear`, which sets the size to 0 and would leave nothing for it to
    // cover.
    crypto::wipe(scratch_.data(), scratch_.size());
    scratch_.clear();
  }
  crypto::SecretBytes& out_;
  std::string scratch_;
  jsonrec::Writer w_;
};

template <class T>
void member(SecretJson& j, std::string_view key, const T& value) {
  // One bound covers the key, its separators and the value, since nothing is flushed between them.
  auto& w = j.piece(json::bound_text(key) + 2 + json::bound(value));
  w.key(key);
  jsonrec::Codec<T>::write(w, value);
}

void pending(SecretJson& j, std::string_view key, const PendingRecord& value) {
  auto& w = j.piece(json::bound_text(key) + 2 + json::bound(value));
  w.key(key);
  w.content(value);
}

}  // namespace

PendingRecord empty_object() {
  PendingRecord c;
  c.kind = jsonrec::Kind::object;
  return c;
}

std::expected<crypto::SecretBytes, Error> State::plaintext() const {
  crypto::SecretBytes plain;
  // Sized from the previous save, so the buffer seldom has to move while it fills.
  plain.reserve(std::max<std::size_t>(128, size_hint_ + size_hint_ / 8));
  // Holds the place of the length, which is known only once the JSON is complete.
  plain.resize(4);
  {
    SecretJson j(plain);
    // Members 1 to 4.
    {
      std::string secret = zolt_proto::b64_encode(auth_secret);
      // Without an MLS client the member is still written, as an empty string.
      std::string mls_key = mls ? zolt_proto::b64_encode(mls->signature_public_key()) : std::string();
      auto& w = j.piece(64 + json::bound_text(device_id) + json::bound_text(secret) + json::bound_text(mls_key));
      w.begin_object();
      w.key("v");
      w.unsigned_(1);
      w.key("device_id");
      w.string(device_id);
      w.key("auth_secret");
      w.string(secret);
      w.key("mls_key");
      w.string(mls_key);
      // This is an ordinary string, which does not zero itself, so the encoded secret is wiped by
      // hand once it is written.
      crypto::wipe(secret.data(), secret.size());
    }
    member(j, "attestation", attestation);
    member(j, "home_keys", home_keys);
    member(j, "contacts", contacts);
    {
      // Members are written under the same names and in the same order as in `Saved::to_json`.
      // Each conversation is its own piece, so the scratch string need only fit the largest one.
      j.piece(32).key("conversations");
      j.piece(2).begin_object();
      for (const auto& [id, conv] : conversations) {
        auto& w = j.piece(json::bound_text(id) + 2 + json::bound(conv));
        w.key(id);
        w.content(conv);
      }
      j.piece(2).end_object();
    }
    {
      j.piece(32).key("messages");
      j.piece(2).begin_object();
      for (const auto& [id, list] : messages) {
        auto& w = j.piece(json::bound_text(id) + 4);
        w.key(id);
        w.begin_array();
        // Each message asks for its own room, however long the list. `w` stays valid across the
        // calls, because `piece` hands out the same writer each time.
        for (const auto& m : list) j.piece(json::bound(m) + 1).content(m);
        j.piece(2).end_array();
      }
      j.piece(2).end_object();
    }
    member(j, "endpoints_api", config.api);
    member(j, "endpoints_homes", config.homes);
    member(j, "kt", kt);
    member(j, "sealed", sealed);
    pending(j, "link", link);
    pending(j, "backup", backup);
    pending(j, "rich", rich);
    pending(j, "ws", ws);
    pending(j, "teams", teams);
    j.piece(2).end_object();
    // The destructor only wipes the scratch text, so without this call the last piece would be
    // lost.
    j.flush();
  }
  const std::size_t json_len = plain.size() - 4;
  // The length field has 32 bits; a larger record would have its length cut off and could not be
  // split from what follows.
  if (json_len > 0xffffffffu) return std::unexpected(Error::storage("state too large"));
  // Most significant byte first: a length of 300 is stored as 0, 0, 1, 44.
  plain[0] = static_cast<std::uint8_t>(json_len >> 24);
  plain[1] = static_cast<std::uint8_t>(json_len >> 16);
  plain[2] = static_cast<std::uint8_t>(json_len >> 8);
  plain[3] = static_cast<std::uint8_t>(json_len);
  if (mls) {
    auto blob = mls->export_state();
    if (!blob) return std::unexpected(Error::from_core_text(std::move(blob.error())));
    // The blob has no length of its own; it runs from the end of the JSON to the end of the
    // plaintext.
    const std::size_t at = plain.size();
    plain.resize(at + blob->size());
    if (!blob->empty()) std::memcpy(plain.data() + at, blob->data(), blob->size());
  }
  // Counts prefix, JSON and blob together. After a result of 8000 bytes the next call reserves
  // 8000 + 1000 = 9000.
  size_hint_ = plain.size();
  return plain;
}

std::expected<void, Error> State::save() const {
  if (!file) return std::unexpected(Error::storage("no state file"));
  auto plain = plaintext();
  if (!plain) return std::unexpected(std::move(plain.error()));
  return seal_state_file(*file, *plain);
}

std::string State::my_user_id() const {
  // A device id that yields no user id gives an empty string, so callers must be ready for one.
  auto u = zolt_proto::user_id_of(device_id);
  return u ? *u : std::string();
}

std::vector<std::string> State::active_conversations() const {
  std::vector<std::string> out;
  for (const auto& [id, conv] : conversations) {
    if (conv.kind != jsonrec::Kind::object) continue;
    for (const auto& [key, value] : conv.members) {
      // Only a literal true counts; a missing or non-boolean `active` leaves the conversation out.
      // The break keeps an id from being listed twice if the key is repeated.
      if (key == "active" && value.kind == jsonrec::Kind::boolean && value.boolean) {
        out.push_back(id);
        break;
      }
    }
  }
  return out;
}

void FairMutex::lock() {
  std::unique_lock l(m_);
  const std::uint64_t ticket = next_++;
  // The ticket was drawn under `m_`, so tickets follow the order in which callers got that lock.
  // The wait releases `m_`, letting later callers draw theirs and `unlock` advance the count.
  cv_.wait(l, [&] { return serving_ == ticket; });
}

void FairMutex::unlock() {
  std::lock_guard l(m_);
  ++serving_;
  // Wakes everyone, because only the holder of the next ticket may go on, and waking a single
  // thread could pick the wrong one.
  cv_.notify_all();
}

}  // namespace zolt_client
