// The vault key's entries in the Secret Service, through libsecret's synchronous calls.
#include <libsecret/secret.h>

#include <cstring>

#include "app/lib/vault.hpp"
#include "zolt_client/state/database.hpp"
#include "zolt_client/state/state_file.hpp"

namespace app::vault {
namespace {

// Matched by its attributes alone, so an entry made by another tool (secret-tool) is found too.
const SecretSchema* schema() {
  static const SecretSchema s = {"example.zolt.desktop.FolderVaultKey",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"folder", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, {}}},
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// The one entry of older builds, for every folder: found by the schema name they stored with it,
// which entries of a folder do not carry.
const SecretSchema* older_schema() {
  static const SecretSchema s = {"example.zolt.desktop.VaultKey",
                                 SECRET_SCHEMA_NONE,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, {}}},
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

const std::string kServiceText(kService);
const std::string kUserText(kUser);

using Found = KeyStore::Found;

KeyStore::Read read_text(gchar* secret, GError* error) {
  KeyStore::Read out;
  if (error) {
    out.why = error->message ? error->message : "";
    g_error_free(error);
    out.found = Found::failed;
  } else if (!secret) {
    out.found = Found::missing;
  } else {
    out.found = Found::secret;
    out.text.assign(secret, secret + std::strlen(secret));
  }
  if (secret) secret_password_free(secret);  // zeroes it
  return out;
}

// The entry beside a folder's key that keeps how far its state got.
const std::string kAgeUserText(kAgeUser);

KeyStore::Read lookup(const std::string& folder, const std::string& user = kUserText) {
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", kServiceText.c_str(),
                                              "username", user.c_str(), "folder", folder.c_str(), nullptr);
  return read_text(secret, error);
}

bool store(const std::string& folder, crypto::ByteView text, const std::string& user = kUserText) {
  crypto::SecretBytes z(text.begin(), text.end());
  z.push_back(0);
  const std::string label =
      (user == kUserText ? "ZOLT vault key (" : "ZOLT data's last save (") + folder + ")";
  GError* error = nullptr;
  gboolean ok = secret_password_store_sync(
      schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), reinterpret_cast<const gchar*>(z.data()), nullptr,
      &error, "service", kServiceText.c_str(), "username", user.c_str(), "folder", folder.c_str(), nullptr);
  if (error) g_error_free(error);
  return ok && !error;
}

void clear(const std::string& folder, const std::string& user) {
  GError* error = nullptr;
  secret_password_clear_sync(schema(), nullptr, &error, "service", kServiceText.c_str(), "username",
                             user.c_str(), "folder", folder.c_str(), nullptr);
  if (error) g_error_free(error);
}

KeyStore::Read lookup_older() {
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(older_schema(), nullptr, &error, "service",
                                              kServiceText.c_str(), "username", kUserText.c_str(), nullptr);
  return read_text(secret, error);
}

class SecretService final : public KeyStore {
 public:
  Read read(const std::filesystem::path& folder) override {
    const std::string name = entry_folder(folder);
    Read out = lookup(name);
    if (out.found != Found::missing || !zolt_client::state_stored(folder)) return out;
    // A stored state but no entry of its own: its key is the entry an older build kept for every
    // folder. This folder gets its own copy; the old entry stays for the others.
    Read old = lookup_older();
    if (old.found != Found::secret || !store(name, old.text)) return out;
    return lookup(name);
  }

  bool write(const std::filesystem::path& folder, crypto::ByteView text) override {
    return store(entry_folder(folder), text);
  }

  void remove(const std::filesystem::path& folder) override {
    const std::string name = entry_folder(folder);
    clear(name, kUserText);
    clear(name, kAgeUserText);
  }

  Read read_age(const std::filesystem::path& folder) override {
    return lookup(entry_folder(folder), kAgeUserText);
  }

  bool write_age(const std::filesystem::path& folder, crypto::ByteView text) override {
    return store(entry_folder(folder), text, kAgeUserText);
  }
};

}  // namespace

std::unique_ptr<KeyStore> secret_service() {
  return std::make_unique<SecretService>();
}

}  // namespace app::vault
