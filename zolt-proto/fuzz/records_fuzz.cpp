// Hostile JSON through the attestation records and the verifier: no crash, and what reads back
// writes to a text that reads to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zolt_proto/attestation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto att = zolt_proto::SignedAttestation::from_str(text)) {
    const auto again = zolt_proto::SignedAttestation::from_str(att->to_json());
    if (!again || !(*again == *att)) std::abort();
    (void)zolt_proto::parse_attestation(*att);
    const zolt_proto::HomeKeys keys{"example.com",
                                    {{att->kid, "O2onvM62pC1io6jQKm8Nc2UyFXcd4kOmOsBIoYtZ2ik="}}};
    (void)zolt_proto::verify_attestation(*att, keys, 1'800'000'000);
  }
  if (const auto keys = zolt_proto::HomeKeys::from_str(text)) {
    const auto again = zolt_proto::HomeKeys::from_str(keys->to_json());
    if (!again || !(*again == *keys)) std::abort();
  }
  // The body road: any text as an attestation body.
  (void)zolt_proto::verify_attestation(
      {std::string(text), "k", std::string(88, 'A')},
      {"example.com", {{"k", "O2onvM62pC1io6jQKm8Nc2UyFXcd4kOmOsBIoYtZ2ik="}}}, 0);
  return 0;
}
