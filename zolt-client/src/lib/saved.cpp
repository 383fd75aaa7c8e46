/*
 * Reads the saved client record from JSON and writes it back into a secret buffer. Writing goes
 * through one `SecretWriter`: `begin` opens the object, the `serialize_*` steps append their
 * members in turn, and `end` closes it. Three members, `rich`, `ws` and `teams`, may fail to read
 * without failing the load; their original text travels with the record and goes out again on the
 * next write.
 */
#include "zolt_client/lib/saved.hpp"

#include "zolt_client/lib/log.hpp"

namespace zolt_client {
namespace {

template <class T>
void member(SecretWriter& w, std::string_view key, const T& v) {
  // The comma comes first without a check, so an earlier member must already have been written;
  // `begin` guarantees that by writing the first four.
  w.ch(',');
  w.key(key);
  secret_json::put(w, v);
}

// A forgiving member: its kept text while it still holds the default, else the record.
template <class T>
void forgiving(SecretWriter& w, std::string_view key, const T& v, std::optional<std::string_view> kept) {
  w.ch(',');
  w.key(key);
  // The kept text wins only while the value still equals a default-constructed one. Once something
  // has changed the value, the new record is written and the old unreadable text is dropped.
  if (kept && v == T{}) return w.raw(*kept);
  kept::StorageWrite storage;
  secret_json::put(w, v);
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
  // An unread member leaves the result successful, so the warning is the only sign of it here;
  // `to_json` later passes the same text on as `unread`.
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
    SecretWriter w(out);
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

// Leaves the object open and writes no leading comma, so it must run first and exactly once; `end`
// has to follow the last member.
void Saved::begin(SecretWriter& w, std::string_view device_id, std::string_view auth_secret,
                  std::string_view mls_key) {
  w.raw("{\"v\":1,\"device_id\":");
  w.string(device_id);
  w.raw(",\"auth_secret\":");
  w.string(auth_secret);
  w.raw(",\"mls_key\":");
  w.string(mls_key);
}

void Saved::serialize_attestation(SecretWriter& w, const zolt_proto::SignedAttestation& v) {
  member(w, "attestation", v);
}
void Saved::serialize_home_keys(SecretWriter& w, const std::map<std::string, zolt_proto::HomeKeys>& v) {
  member(w, "home_keys", v);
}
void Saved::serialize_contacts(SecretWriter& w, const std::map<std::string, Contact>& v) {
  member(w, "contacts", v);
}
void Saved::serialize_conversations(SecretWriter& w, const ConversationInfo::Map& v) {
  kept::StorageWrite storage;
  member(w, "conversations", v);
}
void Saved::serialize_messages(SecretWriter& w, const Message::Map& v) {
  kept::StorageWrite storage;
  member(w, "messages", v);
}
// Writes two members, not one: the API address and then the map of homes.
void Saved::serialize_endpoints(SecretWriter& w, std::string_view api,
                                const std::map<std::string, std::string>& homes) {
  w.raw(",\"endpoints_api\":");
  w.string(api);
  member(w, "endpoints_homes", homes);
}
void Saved::serialize_kt(SecretWriter& w, const kt::KtState& v) {
  member(w, "kt", v);
}
void Saved::serialize_sealed(SecretWriter& w, const sealed::SealedState& v) {
  member(w, "sealed", v);
}
void Saved::serialize_link(SecretWriter& w, const LinkState& v) {
  member(w, "link", v);
}
void Saved::serialize_backup(SecretWriter& w, const BackupState& v) {
  member(w, "backup", v);
}
void Saved::serialize_rich(SecretWriter& w, const RichState& v, std::optional<std::string_view> kept) {
  forgiving(w, "rich", v, kept);
}
void Saved::serialize_ws(SecretWriter& w, const WsState& v, std::optional<std::string_view> kept) {
  forgiving(w, "ws", v, kept);
}
void Saved::serialize_teams(SecretWriter& w, const TeamState& v, std::optional<std::string_view> kept) {
  forgiving(w, "teams", v, kept);
}

}  // namespace zolt_client
