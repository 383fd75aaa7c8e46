#include "zolt_client/state/state.hpp"
#include "zolt_proto/encoding.hpp"
#include "zolt_proto/signing.hpp"

namespace zolt_client {
namespace {

// The kept text of a lenient member, moved out of the record.
template <class T>
std::optional<KeyText> take_kept(jsonrec::Kept<T>& member) {
  if (!member.unread) return std::nullopt;
  KeyText text(std::string_view(*member.unread));
  crypto::wipe(member.unread->data(), member.unread->size());
  member.unread.reset();
  return text;
}

}  // namespace

std::expected<State, Error> restore_state(crypto::ByteView plaintext, StateFile file,
                                          const MlsRestoreWithKey& restore) {
  auto parts = split_state_plaintext(plaintext);
  if (!parts) return std::unexpected(std::move(parts.error()));
  auto saved = Saved::from_str(parts->json);
  if (!saved) return std::unexpected(Error::storage("state: " + saved.error().text()));
  if (saved->v != 1)
    return std::unexpected(Error::storage("state version " + std::to_string(saved->v) + " not supported"));

  auto seed = zolt_proto::b64_decode_secret(saved->auth_secret.view());
  if (!seed) return std::unexpected(Error::from_proto(seed.error()));
  if (auto key = zolt_proto::signing_key_from_bytes(*seed); !key)
    return std::unexpected(Error::from_proto(key.error()));
  auto mls_key = zolt_proto::b64_decode(saved->mls_key);
  if (!mls_key) return std::unexpected(Error::from_proto(mls_key.error()));
  auto engine = restore(saved->device_id, *mls_key, parts->mls_store);
  if (!engine) return std::unexpected(Error::from_core_text(std::move(engine.error())));

  State st;
  st.device_id = std::move(saved->device_id);
  st.auth_secret = std::move(*seed);
  st.mls = std::move(*engine);
  st.attestation = std::move(saved->attestation);
  st.home_keys = std::move(saved->home_keys);
  st.contacts = std::move(saved->contacts);
  st.conversations = std::move(saved->conversations);
  st.messages = std::move(saved->messages);
  st.config = net::config_for(std::move(saved->endpoints_api), std::move(saved->endpoints_homes));
  st.kt = std::move(saved->kt);
  st.sealed = std::move(saved->sealed);
  st.link = std::move(saved->link);
  st.backup = std::move(saved->backup);
  st.kept.rich = take_kept(saved->rich);
  st.kept.ws = take_kept(saved->ws);
  st.kept.teams = take_kept(saved->teams);
  st.rich = std::move(saved->rich.value);
  st.ws = std::move(saved->ws.value);
  st.teams = std::move(saved->teams.value);
  st.file = std::move(file);
  return st;
}

std::expected<State, Error> restore_state(crypto::ByteView plaintext, StateFile file,
                                          const MlsRestore& restore) {
  return restore_state(
      plaintext, std::move(file),
      [&restore](std::string_view, crypto::ByteView, crypto::ByteView blob) { return restore(blob); });
}

}  // namespace zolt_client
