// Hostile text through the identity parsers and the strict base64 decoder: no crash, and every
// accepted input keeps its round trip.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zolt_proto/encoding.hpp"
#include "zolt_proto/identity.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto id = zolt_proto::parse_identity(text)) {
    if (id->account.size() + id->home.size() + id->device.size() + 2 != text.size()) std::abort();
    if (!zolt_proto::user_id_of(text)) std::abort();
  }
  (void)zolt_proto::parse_user_id(text);
  if (const auto bytes = zolt_proto::b64_decode(text)) {
    if (zolt_proto::b64_encode(*bytes) != text) std::abort();
  }
  return 0;
}
