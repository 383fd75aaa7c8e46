#include "zolt_client/state/saved.hpp"

#include "zolt_client/base/log.hpp"

namespace zolt_client {
namespace {

template <class T>
void member(jsonrec::Writer& w, std::string_view key, const T& v) {
  w.key(key);
  jsonrec::Codec<T>::write(w, v);
}

// A lenient member: its kept text while it still holds the default, else the record.
template <class T>
void lenient(jsonrec::Writer& w, std::string_view key, const T& v, std::optional<std::string_view> kept) {
  w.key(key);
  if (kept && v == T{}) return w.raw(*kept);
  jsonrec::Codec<T>::write(w, v);
}

template <class T>
void warn_if_kept(std::string_view key, const jsonrec::Kept<T>& member) {
  if (!member.kept()) return;
  // The reader's message may quote the stored value, so only the member is named.
  log::warn("state", "stored `" + std::string(key) +
                         "` could not be read; its text is kept and written back unchanged");
}

}  // namespace

jsonrec::Result<Saved> Saved::from_str(std::string_view json) {
  auto r = jsonrec::from_str<Saved>(json);
  if (!r) return r;
  warn_if_kept("rich", r->rich);
  warn_if_kept("ws", r->ws);
  warn_if_kept("teams", r->teams);
  return r;
}

jsonrec::Result<Saved> Saved::from_json(crypto::ByteView json) {
  return from_str(std::string_view(reinterpret_cast<const char*>(json.data()), json.size()));
}

crypto::SecretBytes Saved::to_json() const {
  crypto::SecretBytes out;
  {
    SecretSink sink(out);
    jsonrec::Writer w(sink, jsonrec::Form::stored);
    begin(w, device_id, auth_secret.view(), mls_key);
    serialize_attestation(w, attestation);
    serialize_home_keys(w, home_keys);
    serialize_contacts(w, contacts);
    serialize_conversations(w, conversations);
    serialize_messages(w, messages);
    serialize_endpoints(w, endpoints_api, endpoints_homes);
    serialize_kt(w, kt);
    serialize_sealed(w, sealed);
    serialize_link(w, link);
    serialize_backup(w, backup);
    serialize_rich(w, rich.value, rich.unread);
    serialize_ws(w, ws.value, ws.unread);
    serialize_teams(w, teams.value, teams.unread);
    end(w);
  }
  return out;
}

void Saved::begin(jsonrec::Writer& w, std::string_view device_id, std::string_view auth_secret,
                  std::string_view mls_key) {
  w.begin_object();
  w.key("v");
  w.unsigned_(1);
  w.key("device_id");
  w.string(device_id);
  w.key("auth_secret");
  w.string(auth_secret);
  w.key("mls_key");
  w.string(mls_key);
}

void Saved::serialize_attestation(jsonrec::Writer& w, const zolt_proto::SignedAttestation& v) {
  member(w, "attestation", v);
}
void Saved::serialize_home_keys(jsonrec::Writer& w, const std::map<std::string, zolt_proto::HomeKeys>& v) {
  member(w, "home_keys", v);
}
void Saved::serialize_contacts(jsonrec::Writer& w, const std::map<std::string, Contact>& v) {
  member(w, "contacts", v);
}
void Saved::serialize_conversations(jsonrec::Writer& w, const ConversationInfo::Map& v) {
  member(w, "conversations", v);
}
void Saved::serialize_messages(jsonrec::Writer& w, const Message::Map& v) {
  member(w, "messages", v);
}
void Saved::serialize_endpoints(jsonrec::Writer& w, std::string_view api,
                                const std::map<std::string, std::string>& homes) {
  w.key("endpoints_api");
  w.string(api);
  member(w, "endpoints_homes", homes);
}
void Saved::serialize_kt(jsonrec::Writer& w, const kt::KtState& v) {
  member(w, "kt", v);
}
void Saved::serialize_sealed(jsonrec::Writer& w, const sealed::SealedState& v) {
  member(w, "sealed", v);
}
void Saved::serialize_link(jsonrec::Writer& w, const LinkState& v) {
  member(w, "link", v);
}
void Saved::serialize_backup(jsonrec::Writer& w, const BackupState& v) {
  member(w, "backup", v);
}
void Saved::serialize_rich(jsonrec::Writer& w, const RichState& v, std::optional<std::string_view> kept) {
  lenient(w, "rich", v, kept);
}
void Saved::serialize_ws(jsonrec::Writer& w, const WsState& v, std::optional<std::string_view> kept) {
  lenient(w, "ws", v, kept);
}
void Saved::serialize_teams(jsonrec::Writer& w, const TeamState& v, std::optional<std::string_view> kept) {
  lenient(w, "teams", v, kept);
}

}  // namespace zolt_client

// The record, compiled once here.
namespace zolt_client {
JSONREC_DEFINE(Saved)
}  // namespace zolt_client
