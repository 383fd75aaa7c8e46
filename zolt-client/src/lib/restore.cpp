/*
 * Rebuilds the client state from the decrypted contents of its state file. restore_state splits
 * the plaintext into a JSON part and an MLS store, reads the JSON members in whatever order they
 * come, and only then checks for missing fields, the version and the secret's length. The MLS
 * engine is restored after that, through the function the caller passes in. The first failure ends
 * the work with an error, and no partly filled state gets out.
 */
#include "zolt_client/lib/state.hpp"

#include <set>

#include "zolt_proto/encoding.hpp"

namespace zolt_client {
namespace {

Error state_error(const jsonrec::Error& e) { return Error::storage("state: " + e.text()); }

// out is written only after the conversion succeeded; a jsonrec error becomes a storage error with
// the "state: " prefix.
template <class T>
std::expected<void, Error> take(const jsonrec::Content& c, T& out) {
  auto v = jsonrec::from_content<T>(c);
  if (!v) return std::unexpected(state_error(v.error()));
  out = std::move(*v);
  return {};
}

}  // namespace

std::expected<State, Error> restore_state(crypto::ByteView plaintext, StateFile file, const MlsRestore& restore) {
  auto parts = split_state_plaintext(plaintext);
  if (!parts) return std::unexpected(std::move(parts.error()));
  auto parsed = jsonrec::parse_content(parts->json);
  if (!parsed) return std::unexpected(state_error(parsed.error()));
  const jsonrec::Content& root = *parsed;
  if (root.kind != jsonrec::Kind::object)
    return std::unexpected(Error::storage("state: " + jsonrec::errors::invalid_type("a value", "struct Saved").text()));

  State st;
  std::uint32_t v = 0;
  std::string auth_secret, mls_key, api;
  std::map<std::string, std::string> homes;
  std::set<std::string> seen;
  for (const auto& [key, value] : root.members) {
    if (!seen.insert(key).second) {
      // A known field given twice is an error, a repeated unknown one is skipped. A field added to
      // the branches below belongs in this list too, or its second copy would be dropped without
      // an error.
      static const std::set<std::string> known = {"v", "device_id", "auth_secret", "mls_key", "attestation", "home_keys",
                                                  "contacts", "conversations", "messages", "endpoints_api",
                                                  "endpoints_homes", "kt", "sealed", "link", "backup", "rich", "ws", "teams"};
      if (known.contains(key)) return std::unexpected(Error::storage("state: " + jsonrec::errors::duplicate_field(key).text()));
      continue;
    }
    // Starts out as success, so the branches that store a value as it is, and a field no branch
    // knows, pass the check at the end.
    std::expected<void, Error> r;
    if (key == "v") r = take(value, v);
    else if (key == "device_id") r = take(value, st.device_id);
    else if (key == "auth_secret") r = take(value, auth_secret);
    else if (key == "mls_key") r = take(value, mls_key);
    else if (key == "attestation") r = take(value, st.attestation);
    else if (key == "home_keys") r = take(value, st.home_keys);
    else if (key == "contacts") r = take(value, st.contacts);
    else if (key == "conversations" || key == "messages") {
      if (value.kind != jsonrec::Kind::object)
        return std::unexpected(Error::storage("state: " + jsonrec::errors::invalid_type("a value", "a map").text()));
      for (const auto& [id, item] : value.members) {
        if (key == "conversations") {
          st.conversations.insert_or_assign(id, item);
        } else {
          if (item.kind != jsonrec::Kind::array)
            return std::unexpected(Error::storage("state: " + jsonrec::errors::invalid_type("a value", "a sequence").text()));
          st.messages.insert_or_assign(id, item.items);
        }
      }
    } else if (key == "endpoints_api") r = take(value, api);
    else if (key == "endpoints_homes") r = take(value, homes);
    else if (key == "kt") r = take(value, st.kt);
    else if (key == "sealed") r = take(value, st.sealed);
    else if (key == "link") st.link = value;
    else if (key == "backup") st.backup = value;
    else if (key == "rich") st.rich = value;
    else if (key == "ws") st.ws = value;
    else if (key == "teams") st.teams = value;
    if (!r) return std::unexpected(std::move(r.error()));
  }
  // Fields not listed here, such as kt, rich or endpoints_api, may be absent and then keep their
  // defaults.
  for (const char* required : {"v", "device_id", "auth_secret", "mls_key", "attestation", "home_keys", "contacts",
                               "conversations", "messages"}) {
    if (!seen.contains(required))
      return std::unexpected(Error::storage("state: " + jsonrec::errors::missing_field(required).text()));
  }
  if (v != 1) return std::unexpected(Error::storage("state version " + std::to_string(v) + " not supported"));
  auto secret = zolt_proto::b64_decode(auth_secret);
  if (!secret || secret->size() != 32) return std::unexpected(Error::storage("state: auth_secret is not a 32-byte key"));
  st.auth_secret = crypto::to_secret(*secret);
  // The secret now lives in st, so the decoded copy and its base64 text are overwritten. This must
  // come after to_secret, which reads the decoded bytes.
  crypto::wipe(secret ? secret->data() : nullptr, secret ? secret->size() : 0);
  crypto::wipe(auth_secret.data(), auth_secret.size());
  auto engine = restore(parts->mls_store);
  if (!engine) return std::unexpected(Error::from_core_text(std::move(engine.error())));
  st.mls = std::move(*engine);
  st.config = net::config_for(std::move(api), std::move(homes));
  st.file = std::move(file);
  return st;
}

}  // namespace zolt_client
