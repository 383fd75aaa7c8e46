#include "zolt_client/backup/backup.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "zolt_client/backup/phrase.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_client/net/http.hpp"
#include "zolt_client/records/payload/payload.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/bundle_export.hpp"
#include "zolt_client/state/client.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_proto/clock.hpp"
#include "zolt_proto/encoding.hpp"
#include "zolt_proto/signing.hpp"
#include "zolt_proto/texts.hpp"

namespace zolt_client::backup {
namespace {

constexpr log::Target kTarget("backup");

constexpr std::string_view kPath = "/v1/backup";
constexpr std::string_view kOtherPhrase =
    "this account already has a backup made with another recovery phrase: restore from it (or turn "
    "backup off on a device that has that phrase) first";

std::string sign_text(const BackupKeys& keys, crypto::ByteView text) {
  return zolt_proto::b64_encode(crypto::ed25519_sign(keys.signing.seed, text));
}

// The deletion of the server's copy, signed by the device and by the backup key it is bound to;
// sent once, never again by the HTTP client.
net::HttpRequest delete_request(const net::Client& api, const std::string& account, const BackupKeys& keys) {
  const zolt_proto::SignedRequest sig =
      zolt_proto::sign_request(api.key(), api.device_id(), "DELETE", kPath, crypto::ByteView{});
  net::HttpRequest request;
  request.method = "DELETE";
  request.url = api.base_url() + std::string(kPath);
  for (auto& [name, value] : zolt_proto::signature_headers(sig))
    request.headers.emplace_back(std::string(name), value);
  request.headers.emplace_back("x-zolt-recovery-sig",
                               sign_text(keys, zolt_proto::backup_delete_message(account, sig.nonce)));
  request.once = true;
  return request;
}

// The device's turn with the server for backup requests: held from the preparation to the
// recording of the answer, so two uploads (or an upload and a deletion) never cross on the way
// and leave the server's copy bound to a key this device no longer uses.
std::shared_ptr<std::mutex> server_turn(const state::ClientHandle& handle) {
  static std::mutex registry;
  static std::map<const void*, std::weak_ptr<std::mutex>> turns;
  std::lock_guard lock(registry);
  std::erase_if(turns, [](const auto& t) { return t.second.expired(); });
  std::weak_ptr<std::mutex>& slot = turns[handle.state.get()];
  auto turn = slot.lock();
  if (!turn) {
    turn = std::make_shared<std::mutex>();
    slot = turn;
  }
  return turn;
}

// What an answer says of the server's copy.
enum class Fate : std::uint8_t {
  accepted,
  refused,  // a definite refusal: the server holds what it held before
  unknown,  // no answer, a lost one, or a 5xx that says nothing of the request's fate
};

struct Answer {
  Fate fate = Fate::unknown;
  std::optional<Error> error;
  bool other_key = false;  // 409: the copy is bound to a key this upload did not name or vouch with
};

// An upload made ready under the lock.
struct Outgoing {
  crypto::Bytes file;
  net::Headers headers;
  std::string digest;
  std::string pk;  // the recovery key the file is bound to
};

std::string account_of(const State& state) {
  return state.my_user_id();
}

// The file under `keys` and its headers; `vouch` (the keys the server may hold the copy under)
// signs the hand-over to `keys`. None when `force` is off and the bundle did not change.
std::expected<std::optional<Outgoing>, Error> prepare(const State& state, const BackupKeys& keys,
                                                      const BackupKeys* vouch, bool force) {
  const std::string account = account_of(state);
  auto exported = export_plain(state);
  if (!exported) return std::unexpected(std::move(exported.error()));
  if (!force && exported->digest == state.backup.digest) return std::nullopt;
  auto file = seal(keys.enc, account, exported->plain);
  if (!file) return std::unexpected(std::move(file.error()));
  Outgoing out;
  out.pk = keys.public_text();
  out.headers = {{"x-zolt-recovery-key", out.pk},
                 {"x-zolt-recovery-sig", sign_text(keys, zolt_proto::backup_put_message(account, *file))}};
  if (vouch)
    out.headers.emplace_back("x-zolt-recovery-prev-sig",
                             sign_text(*vouch, zolt_proto::backup_rotate_message(account, out.pk)));
  else if (state.backup.rotation_sig)
    out.headers.emplace_back("x-zolt-recovery-prev-sig", *state.backup.rotation_sig);
  out.file = std::move(*file);
  out.digest = std::move(exported->digest);
  return out;
}

Answer answer_of(std::expected<net::HttpReply, Error> reply) {
  if (!reply) return Answer{Fate::unknown, std::move(reply.error())};
  const std::uint16_t st = reply->status;
  if (net::is_success(st)) return Answer{Fate::accepted, std::nullopt};
  if (st == 409) return Answer{Fate::refused, Error::invalid(std::string(kOtherPhrase)), true};
  const bool unknown = st == 500 || (st >= 502 && st <= 504);
  return Answer{unknown ? Fate::unknown : Fate::refused, net::check_response(*reply)};
}

// Without the lock.
Answer put(const net::Client& api, Outgoing& out) {
  return answer_of(net::signed_raw(api, "PUT", kPath, out.file, out.headers));
}

// Whether the keys in force are still those of `pk`.
bool in_force(const BackupState& b, std::string_view pk) {
  auto k = keys(b);
  return k && k->public_text() == pk;
}

void save_or_warn(State& state) {
  if (auto saved = state.save(); !saved) log::warn(kTarget, "backup: save: " + saved.error().to_string());
}

std::optional<BackupKeys> unsettled_keys(const BackupState& b) {
  if (!b.unsettled) return std::nullopt;
  return load(*b.unsettled);
}

// An upload under the keys in force, vouched for by an unsettled phrase's keys when there is one
// (the server may hold the copy under those). The turn is held.
std::expected<Status, Error> upload_in_force(const state::ClientHandle& handle, bool force) {
  Outgoing out;
  std::optional<StoredKeys> vouched;
  {
    std::lock_guard lock(handle.state->lock);
    State& state = handle.state->state;
    auto k = keys(state.backup);
    if (!k) return std::unexpected(Error::invalid("backup is not turned on"));
    auto vouch = unsettled_keys(state.backup);
    if (vouch) vouched = state.backup.unsettled;
    auto prepared = prepare(state, *k, vouch ? &*vouch : nullptr, force || vouch);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    if (!*prepared) return status(state.backup);
    out = std::move(**prepared);
  }
  Answer answer = put(*handle.client, out);
  std::lock_guard lock(handle.state->lock);
  State& state = handle.state->state;
  BackupState& b = state.backup;
  if (answer.fate == Fate::accepted) {
    // The keys in force changed meanwhile (a restore): what went out is not this device's backup.
    if (!in_force(b, out.pk)) return status(b);
    b.record_upload(zolt_proto::unix_now(), out.file.size(), std::move(out.digest));
    if (vouched && b.unsettled == vouched) b.unsettled.reset();
    if (auto saved = state.save(); !saved) return std::unexpected(std::move(saved.error()));
    return status(b);
  }
  // A 409 to a copy vouched for by the unsettled phrase: the server holds neither key, so nothing
  // under the unsettled one.
  if (answer.other_key && vouched && b.unsettled == vouched) {
    b.unsettled.reset();
    save_or_warn(state);
  }
  return std::unexpected(std::move(*answer.error));
}

// Settles an unsettled new phrase, the turn held: with a phrase in force the copy goes back under
// it (the unsettled keys vouching), without one the copy under the unsettled keys is deleted.
// Nothing unsettled: nothing sent.
std::expected<void, Error> settle(const state::ClientHandle& handle) {
  std::optional<BackupKeys> vouch;
  bool with_phrase = false;
  {
    std::lock_guard lock(handle.state->lock);
    State& state = handle.state->state;
    BackupState& b = state.backup;
    if (!b.unsettled) return {};
    vouch = unsettled_keys(b);
    if (!vouch) {
      // Keys that do not decode could not have sealed anything.
      b.unsettled.reset();
      save_or_warn(state);
      return {};
    }
    with_phrase = keys(b).has_value();
  }
  if (with_phrase) {
    auto done = upload_in_force(handle, true);
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
  }

  net::HttpRequest request;
  StoredKeys settled;
  {
    std::lock_guard lock(handle.state->lock);
    State& state = handle.state->state;
    if (!state.backup.unsettled) return {};
    settled = *state.backup.unsettled;
    request = delete_request(*handle.client, account_of(state), *vouch);
  }
  auto reply = handle.client->http().send(request);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Gone, never there, or bound to another key (which refuses the signature): nothing is held
  // under the unsettled keys.
  const bool settled_now = net::is_success(reply->status) || reply->status == 404 || reply->status == 403;
  if (!settled_now) return std::unexpected(net::check_response(*reply));
  std::lock_guard lock(handle.state->lock);
  State& state = handle.state->state;
  if (state.backup.unsettled == settled) {
    state.backup.unsettled.reset();
    if (auto saved = state.save(); !saved) return std::unexpected(std::move(saved.error()));
  }
  return {};
}

std::vector<KeyText> words_in_force(const State& state) {
  return state.backup.phrase ? state.backup.phrase->words : std::vector<KeyText>{};
}

}  // namespace

std::expected<Export, Error> export_plain(const State& state, std::size_t limit) {
  const std::string account = state.my_user_id();
  for (std::size_t allowance = kMessageAllowance;; allowance /= 2) {
    // Plain's members in its order, the bundle written straight from the state into the same
    // text: neither a copy of the history nor a second text of the bundle is held.
    crypto::SecretBytes json;
    SecretSink sink(json);
    jsonrec::Writer w(sink, jsonrec::Form::stored);
    w.begin_object();
    w.key("v");
    w.unsigned_(Plain{}.v);
    w.key("account");
    w.string(account);
    w.key("created");
    w.unsigned_(zolt_proto::unix_now());
    w.key("bundle");
    const std::size_t from = json.size();
    link::write_bundle(w, state, allowance);
    const std::size_t to = json.size();
    w.end_object();
    std::string digest = bundle_digest(std::span<const std::uint8_t>(json.data() + from, to - from));
    if (json.size() <= limit) return Export{std::move(json), std::move(digest)};
    if (allowance == 0)
      return std::unexpected(Error::invalid("the backup is too large to upload, even without messages"));
  }
}

std::expected<Status, Error> upload(const state::ClientHandle& handle, bool force) {
  auto turn = server_turn(handle);
  std::lock_guard held(*turn);
  return upload_in_force(handle, force);
}

std::expected<std::vector<KeyText>, Error> enable(const state::ClientHandle& handle, bool rotate) {
  auto turn = server_turn(handle);
  std::lock_guard held(*turn);
  if (!rotate) {
    bool pending = false;
    {
      std::lock_guard lock(handle.state->lock);
      BackupState& b = handle.state->state.backup;
      if (b.phrase) {
        if (!b.upload_pending()) return b.phrase->words;
        pending = true;
      } else if (b.keys) {
        return std::unexpected(
            Error::invalid("backup is on, but its recovery phrase was removed from this device; make a new "
                           "phrase to see one"));
      }
    }
    if (pending) {
      // A phrase an earlier version put in force before any upload under it was accepted: it is
      // shown once the server holds a copy it opens.
      auto done = upload_in_force(handle, true);
      if (!done) return std::unexpected(std::move(done.error()));
      std::lock_guard lock(handle.state->lock);
      State& state = handle.state->state;
      state.backup.announced.clear();
      if (auto saved = state.save(); !saved) return std::unexpected(std::move(saved.error()));
      if (auto k = keys(state.backup)) {
        ReleaseAtNetwork release(state);
        announce_recovery_key(state, *handle.client, *k);
      }
      return words_in_force(state);
    }
  }
  // What an earlier attempt may have left on the server goes first: the new phrase is then
  // handed over from the one key the server can hold.
  if (auto settled = settle(handle); !settled) return std::unexpected(std::move(settled.error()));

  const std::vector<KeyText> words = new_phrase();
  auto fresh = derive_keys(words);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  const StoredKeys stored = fresh->stored();
  Outgoing out;
  {
    std::lock_guard lock(handle.state->lock);
    State& state = handle.state->state;
    BackupState& b = state.backup;
    const std::optional<BackupKeys> previous = keys(b);
    // Kept before the request is out: a process that ends before the answer settles the server's
    // copy back under the phrase in force at its next start.
    b.unsettled = stored;
    if (auto saved = state.save(); !saved) {
      b.unsettled.reset();
      return std::unexpected(std::move(saved.error()));
    }
    auto prepared = prepare(state, *fresh, previous ? &*previous : nullptr, true);
    if (!prepared) {
      b.unsettled.reset();
      save_or_warn(state);
      return std::unexpected(std::move(prepared.error()));
    }
    out = std::move(**prepared);
  }

  Answer answer = put(*handle.client, out);
  std::lock_guard lock(handle.state->lock);
  State& state = handle.state->state;
  BackupState& b = state.backup;
  if (answer.fate == Fate::accepted) {
    const BackupState before = b;
    b.take_phrase(RecoveryPhrase{words}, stored);
    b.record_upload(zolt_proto::unix_now(), out.file.size(), std::move(out.digest));
    b.unsettled.reset();
    // The new key is new to every conversation.
    b.announced.clear();
    if (auto saved = state.save(); !saved) {
      // Not on disk, so not in force: the words are never answered, and the server's copy goes
      // back under the previous phrase.
      b = before;
      return std::unexpected(std::move(saved.error()));
    }
    // Told before the words are shown: a device restored with them is added back only where the
    // key was announced. Its posts leave without the lock, each kept on disk first.
    ReleaseAtNetwork release(state);
    announce_recovery_key(state, *handle.client, *fresh);
    return words;
  }
  if (answer.fate == Fate::refused && b.unsettled == stored) {
    b.unsettled.reset();
    save_or_warn(state);
  }
  // Otherwise the server may hold the new file: the next round settles it.
  return std::unexpected(std::move(*answer.error));
}

std::expected<void, Error> disable(const state::ClientHandle& handle) {
  auto turn = server_turn(handle);
  std::lock_guard held(*turn);
  if (auto settled = settle(handle); !settled) return std::unexpected(std::move(settled.error()));
  net::HttpRequest request;
  std::string pk;
  {
    std::lock_guard lock(handle.state->lock);
    State& state = handle.state->state;
    BackupState& b = state.backup;
    if (!b.keys && !b.phrase) return {};
    auto k = keys(b);
    if (!k)
      return std::unexpected(
          Error::invalid("the stored backup keys cannot be read, so the server's copy cannot be deleted"));
    pk = k->public_text();
    request = delete_request(*handle.client, account_of(state), *k);
  }
  auto reply = handle.client->http().send(request);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (!net::is_success(reply->status) && reply->status != 404)
    return std::unexpected(net::check_response(*reply));
  std::lock_guard lock(handle.state->lock);
  State& state = handle.state->state;
  state.backup.turn_off();
  return state.save();
}

void announce_recovery_key(State& state, const net::Client& api, const BackupKeys& keys) {
  const std::string pk = keys.public_text();
  const std::string me = state.my_user_id();
  const std::vector<std::uint8_t> payload = Payload{Payload::Recovery{Payload::version, pk}}.serialize();
  for (const std::string& id : state.active_conversations()) {
    if (state.backup.announced.contains(id)) continue;
    // A sender of the conversation is at work: the key is told there in a later pass.
    ConversationTurn turn(state, id);
    if (!turn.take_if_free()) continue;
    auto group = load_group(state, id);
    if (!group) continue;
    auto posted = post_to_conversation(state, api, **group, payload);
    if (!posted) {
      log::warn(kTarget, "backup: announcing recovery key: " + posted.error().to_string());
      continue;
    }
    // Where the post let the lock go, a new phrase may have been put in force meanwhile: the
    // conversation is marked as told only of the key still in force, and the new one is told
    // by its own pass.
    const std::optional<BackupKeys> in_force = backup::keys(state.backup);
    if (!in_force || in_force->public_text() != pk) break;
    if (auto conv = state.conversations.find(id); conv != state.conversations.end())
      conv->second.recovery[me] = pk;
    state.backup.announced.insert(id);
  }
  // After every pass, also when nobody was told: what the round changed before (the daily check's
  // time among it) is kept with it.
  save_or_warn(state);
}

std::vector<ClientEvent> run_step(State& state, const net::Client& api) {
  std::vector<ClientEvent> events;
  BackupState& b = state.backup;
  if (!b.phrase && !b.keys) return events;
  // A phrase an earlier version put in force before the server accepted any upload under it is
  // announced only once one is (turning backup on again uploads it).
  if (b.upload_pending()) return events;
  if (auto k = backup::keys(b)) announce_recovery_key(state, api, *k);
  return events;
}

std::vector<ClientEvent> scheduled_upload(const state::ClientHandle& handle) {
  auto turn = server_turn(handle);
  // A command is at the server with the backup: its answer decides, the next round goes on.
  std::unique_lock held(*turn, std::try_to_lock);
  if (!held.owns_lock()) return {};
  bool unsettled = false;
  {
    std::lock_guard lock(handle.state->lock);
    const BackupState& b = handle.state->state.backup;
    if (!b.phrase && !b.keys && !b.unsettled) return {};
    unsettled = b.unsettled.has_value();
  }
  if (unsettled) {
    if (auto settled = settle(handle); !settled) {
      log::warn(kTarget, "backup: " + settled.error().to_string());
      return {};
    }
  }
  BackupDue due = BackupDue::none;
  {
    std::lock_guard lock(handle.state->lock);
    BackupState& b = handle.state->state.backup;
    if (!b.phrase && !b.keys) return {};
    // Not on until the server accepted an upload under its phrase: the person turns it on again.
    if (b.upload_pending()) return {};
    due = b.daily_check(zolt_proto::unix_now());
  }
  if (due == BackupDue::none) return {};
  if (auto done = upload_in_force(handle, due == BackupDue::forced); !done)
    log::warn(kTarget, "backup: " + done.error().to_string());
  return {};
}

}  // namespace zolt_client::backup
