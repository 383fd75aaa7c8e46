// The vault key's entry in the Secret Service, through libsecret's synchronous calls.
#include <libsecret/secret.h>

#include <cstring>

#include "app/lib/vault.hpp"

namespace app::vault {
namespace {

// Matched by its attributes alone, so an entry made by another tool (secret-tool) is found too.
const SecretSchema* schema() {
  static const SecretSchema s = {"example.zolt.desktop.VaultKey",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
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

class SecretService final : public KeyStore {
 public:
  Read read() override {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", kServiceText.c_str(),
                                                "username", kUserText.c_str(), nullptr);
    Read out;
    if (error) {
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

  bool write(crypto::ByteView text) override {
    crypto::SecretBytes z(text.begin(), text.end());
    z.push_back(0);
    GError* error = nullptr;
    gboolean ok = secret_password_store_sync(
        schema(), SECRET_COLLECTION_DEFAULT, "ZOLT vault key", reinterpret_cast<const gchar*>(z.data()),
        nullptr, &error, "service", kServiceText.c_str(), "username", kUserText.c_str(), nullptr);
    if (error) g_error_free(error);
    return ok && !error;
  }

  void remove() override {
    GError* error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "service", kServiceText.c_str(), "username",
                               kUserText.c_str(), nullptr);
    if (error) g_error_free(error);
  }
};

}  // namespace

std::unique_ptr<KeyStore> secret_service() {
  return std::make_unique<SecretService>();
}

}  // namespace app::vault
