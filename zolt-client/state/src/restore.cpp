/*
 * Rebuilds a live State from the plaintext of a save: it is split into the JSON record and the MLS
 * store, the record is parsed, its version and keys are checked, and the caller's callback
 * restores the engine before the members are moved over. A second path makes a view from the JSON
 * alone and leaves the engine and the auth secret unset. Both expand the same member lists into
 * calls of `take`, where the argument types pick how a member goes across.
 */
#include "zolt_client/state/state.hpp"
#include "zolt_proto/encoding.hpp"
#include "zolt_proto/signing.hpp"

namespace zolt_client::inline state {
namespace {

// The kept text of a lenient member, moved out of the record.
template <class T>
std::optional<KeyText> take_kept(jsonrec::Kept<T>& member) {
  if (!member.unread) return std::nullopt;
  // Copied first, then zeroed in place: `reset` alone would free the string with its text still in
  // memory.
  KeyText text(std::string_view(*member.unread));
  crypto::wipe(member.unread->data(), member.unread->size());
  member.unread.reset();
  return text;
}

// A listed member from the stored record into the live state.
template <class T>
void take(T& live, saved::Nothing, T& stored) {
  live = std::move(stored);
}
// `live` and `stored` differ in type here, so the template above cannot deduce one T and this
// overload is chosen.
void take(Messages& live, saved::Nothing, Message::Map& stored) {
  live = Messages(std::move(stored));
}
template <class T>
void take(T& live, std::optional<KeyText>& kept, jsonrec::Kept<T>& stored) {
  // The text moves beside the live value, so a later save can write it back while the value still
  // equals `T{}`.
  kept = take_kept(stored);
  live = std::move(stored.value);
}

}  // namespace

std::expected<State, Error> restore_state(crypto::ByteView plaintext, StateFile file,
                                          const MlsRestoreWithKey& restore, const net::Environment& env) {
  auto parts = split_state_plaintext(plaintext);
  if (!parts) return std::unexpected(std::move(parts.error()));
  auto saved = Saved::from_str(parts->json);
  if (!saved) return std::unexpected(Error::storage("state: " + saved.error().text()));
  if (saved->v != 1)
    return std::unexpected(Error::storage("state version " + std::to_string(saved->v) + " not supported"));

  auto seed = zolt_proto::b64_decode_secret(saved->auth_secret.view());
  if (!seed) return std::unexpected(Error::from_proto(seed.error()));
  // The key is built only to prove the seed usable before the engine is restored; the state keeps
  // the seed itself.
  if (auto key = zolt_proto::signing_key_from_bytes(*seed); !key)
    return std::unexpected(Error::from_proto(key.error()));
  auto mls_key = zolt_proto::b64_decode(saved->mls_key);
  if (!mls_key) return std::unexpected(Error::from_proto(mls_key.error()));
  // Must run before `device_id` is moved out of the record below.
  auto engine = restore(saved->device_id, *mls_key, parts->mls_store);
  if (!engine) return std::unexpected(Error::from_core_text(std::move(engine.error())));

  State st;
  st.device_id = std::move(saved->device_id);
  st.auth_secret = std::move(*seed);
  st.mls = std::move(*engine);
#define ZOLT_TAKE(name, rule) take(st.name, st.kept.name, saved->name);
  ZOLT_STATE_SAVED_FIRST(ZOLT_TAKE)
  ZOLT_STATE_SAVED_REST(ZOLT_TAKE)
#undef ZOLT_TAKE
  st.config = net::restored_config(std::move(saved->endpoints_api), std::move(saved->endpoints_homes), env);
  st.file = std::move(file);
  return st;
}

// `state.mls` stays null here; `CommittedView::read` fills it, using the `mls_key` returned beside
// the state.
std::expected<ViewedState, Error> read_state_view(std::string_view json) {
  auto saved = Saved::from_str(json);
  if (!saved) return std::unexpected(Error::storage("state: " + saved.error().text()));
  auto mls_key = zolt_proto::b64_decode(saved->mls_key);
  if (!mls_key) return std::unexpected(Error::from_proto(mls_key.error()));
  ViewedState out;
  State& st = out.state;
  st.device_id = std::move(saved->device_id);
#define ZOLT_TAKE(name, rule) take(st.name, st.kept.name, saved->name);
  ZOLT_STATE_SAVED_FIRST(ZOLT_TAKE)
  ZOLT_STATE_SAVED_REST(ZOLT_TAKE)
#undef ZOLT_TAKE
  st.config = net::config_for(std::move(saved->endpoints_api), std::move(saved->endpoints_homes));
  out.mls_key = std::move(*mls_key);
  return out;
}

std::expected<State, Error> restore_state(crypto::ByteView plaintext, StateFile file,
                                          const MlsRestore& restore, const net::Environment& env) {
  // Adapts a callback that needs only the MLS store by dropping the device id and the key.
  return restore_state(
      plaintext, std::move(file),
      [&restore](std::string_view, crypto::ByteView, crypto::ByteView blob) { return restore(blob); }, env);
}

}  // namespace zolt_client::inline state
