#include "zolt_client/backup/backup.hpp"

#include <algorithm>

#include "zolt_client/backup/phrase.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_client/net/http.hpp"
#include "zolt_client/records/payload/payload.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/bundle_export.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_proto/encoding.hpp"
#include "zolt_proto/signing.hpp"
#include "zolt_proto/texts.hpp"
#include "zolt_proto/clock.hpp"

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

// An upload that failed, and whether the server may hold the new file all the same: no answer, or
// an answer that says nothing of the request's fate (500, and 502 to 504 from a gateway). Another
// status is the server's refusal.
struct Failed {
  Error error;
  bool may_hold = true;
};

std::expected<Status, Failed> put(State& state, const net::Client& api, bool force, const BackupKeys* previous) {
  auto keys = backup::keys(state.backup);
  if (!keys) return std::unexpected(Failed{Error::invalid("backup is not turned on"), false});
  const std::string account = state.my_user_id();
  auto exported = export_plain(state);
  if (!exported) return std::unexpected(Failed{std::move(exported.error()), false});
  if (!force && exported->digest == state.backup.digest) return status(state.backup);

  auto file = seal(keys->enc, account, exported->plain);
  if (!file) return std::unexpected(Failed{std::move(file.error()), false});
  const std::string pk = keys->public_text();
  net::Headers headers{{"x-zolt-recovery-key", pk},
                       {"x-zolt-recovery-sig", sign_text(*keys, zolt_proto::backup_put_message(account, *file))}};
  if (previous)
    headers.emplace_back("x-zolt-recovery-prev-sig",
                         sign_text(*previous, zolt_proto::backup_rotate_message(account, pk)));
  else if (state.backup.rotation_sig)
    headers.emplace_back("x-zolt-recovery-prev-sig", *state.backup.rotation_sig);
  const std::uint64_t size = file->size();
  auto reply = net::signed_raw(api, "PUT", kPath, std::move(*file), headers);
  if (!reply) return std::unexpected(Failed{std::move(reply.error())});
  if (!net::is_success(reply->status)) {
    const std::uint16_t st = reply->status;
    const bool unknown = st == 500 || (st >= 502 && st <= 504);
    if (st == 409) return std::unexpected(Failed{Error::invalid(std::string(kOtherPhrase)), false});
    return std::unexpected(Failed{net::check_response(*reply), unknown});
  }
  state.backup.record_upload(zolt_proto::unix_now(), size, std::move(exported->digest));
  if (auto saved = state.save(); !saved) return std::unexpected(Failed{std::move(saved.error())});
  return status(state.backup);
}

std::vector<KeyText> words_in_force(const State& state) {
  return state.backup.phrase ? state.backup.phrase->words : std::vector<KeyText>{};
}

// After the server accepted the upload under a phrase that just took effect: the key is new to
// every conversation.
std::expected<std::vector<KeyText>, Error> announce_new(State& state, const net::Client& api) {
  state.backup.announced.clear();
  if (auto saved = state.save(); !saved) return std::unexpected(std::move(saved.error()));
  if (auto keys = backup::keys(state.backup)) announce_recovery_key(state, api, *keys);
  return words_in_force(state);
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

std::expected<Status, Error> upload(State& state, const net::Client& api, bool force, const BackupKeys* previous) {
  auto done = put(state, api, force, previous);
  if (!done) return std::unexpected(std::move(done.error().error));
  return *done;
}

std::expected<std::vector<KeyText>, Error> enable(State& state, const net::Client& api, bool rotate) {
  BackupState& b = state.backup;
  if (!rotate) {
    if (b.phrase) {
      if (!b.upload_pending()) return b.phrase->words;
      // The phrase took effect but no upload under it was accepted yet: backup is on only once one is.
      auto done = put(state, api, true, nullptr);
      if (!done) return std::unexpected(std::move(done.error().error));
      return announce_new(state, api);
    }
    if (b.keys)
      return std::unexpected(Error::invalid(
          "backup is on, but its recovery phrase was removed from this device; make a new phrase to see one"));
  }

  const std::optional<BackupKeys> previous = keys(b);
  const std::vector<KeyText> words = new_phrase();
  const BackupState before = b;
  if (auto set = set_phrase(b, &words); !set) return std::unexpected(std::move(set.error()));
  auto fresh = keys(b);
  if (previous && fresh)
    b.rotation_sig =
        sign_text(*previous, zolt_proto::backup_rotate_message(state.my_user_id(), fresh->public_text()));
  else
    b.rotation_sig.reset();
  b.announced.clear();
  // Saved before the upload: once the request is out the server may hold the file under the new
  // key, and a process that ends before the answer must wake up with that key (and the old key's
  // vouching), never with the old key alone, which the server would refuse from then on.
  if (auto saved = state.save(); !saved) {
    b = before;
    return std::unexpected(std::move(saved.error()));
  }

  auto done = put(state, api, true, nullptr);
  if (!done) {
    if (!done.error().may_hold) {
      // A definite refusal: the previous phrase and keys are in force again.
      b = before;
      if (auto saved = state.save(); !saved) log::warn(kTarget, "backup: save: " + saved.error().to_string());
    }
    // Otherwise the new phrase stays in force and the sync round uploads again.
    return std::unexpected(std::move(done.error().error));
  }
  return announce_new(state, api);
}

std::expected<void, Error> disable(State& state, const net::Client& api) {
  BackupState& b = state.backup;
  if (!b.keys && !b.phrase) return {};
  auto keys = backup::keys(b);
  if (!keys)
    return std::unexpected(
        Error::invalid("the stored backup keys cannot be read, so the server's copy cannot be deleted"));
  const std::string account = state.my_user_id();
  const zolt_proto::SignedRequest sig =
      zolt_proto::sign_request(api.key(), api.device_id(), "DELETE", kPath, crypto::ByteView{});
  net::HttpRequest request;
  request.method = "DELETE";
  request.url = api.base_url() + std::string(kPath);
  for (auto& [name, value] : zolt_proto::signature_headers(sig)) request.headers.emplace_back(std::string(name), value);
  request.headers.emplace_back("x-zolt-recovery-sig",
                               sign_text(*keys, zolt_proto::backup_delete_message(account, sig.nonce)));
  request.once = true;
  auto reply = api.http().send(request);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (!net::is_success(reply->status) && reply->status != 404) return std::unexpected(net::check_response(*reply));
  b.turn_off();
  return state.save();
}

void announce_recovery_key(State& state, const net::Client& api, const BackupKeys& keys) {
  const std::string pk = keys.public_text();
  const std::string me = state.my_user_id();
  const std::vector<std::uint8_t> payload = Payload{Payload::Recovery{Payload::version, pk}}.serialize();
  bool told = false;
  for (const std::string& id : state.active_conversations()) {
    if (state.backup.announced.contains(id)) continue;
    auto group = load_group(state, id);
    if (!group) continue;
    auto posted = post_to_conversation(state, api, **group, payload);
    if (!posted) {
      log::warn(kTarget, "backup: announcing recovery key: " + posted.error().to_string());
      continue;
    }
    if (auto conv = state.conversations.find(id); conv != state.conversations.end()) conv->second.recovery[me] = pk;
    state.backup.announced.insert(id);
    told = true;
  }
  // A round with nobody left to tell changes nothing, and costs no save.
  if (!told) return;
  if (auto saved = state.save(); !saved) log::warn(kTarget, "backup: save: " + saved.error().to_string());
}

std::vector<ClientEvent> run_step(State& state, const net::Client& api) {
  std::vector<ClientEvent> events;
  BackupState& b = state.backup;
  if (!b.phrase && !b.keys) return events;
  // A phrase whose first upload was not accepted yet (its answer lost, or the process ended before
  // it) is uploaded before its key is announced.
  if (b.upload_pending()) {
    if (auto done = upload(state, api, true); !done) {
      log::warn(kTarget, "backup: " + done.error().to_string());
      return events;
    }
  }
  if (auto keys = backup::keys(b)) announce_recovery_key(state, api, *keys);
  const BackupDue due = b.daily_check(zolt_proto::unix_now());
  if (due == BackupDue::none) return events;
  if (auto done = upload(state, api, due == BackupDue::forced); !done)
    log::warn(kTarget, "backup: " + done.error().to_string());
  return events;
}

}  // namespace zolt_client::backup
