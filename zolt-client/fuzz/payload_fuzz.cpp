// Payloads from other devices may hold anything: reading must fail cleanly on every road, and
// what reads must write back to text that reads as the same payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "zolt_client/records/payload/payload.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto value = jsonrec::parse_value(text)) (void)zolt_client::Payload::from_value(*value);
  auto p = zolt_client::Payload::from_json(std::span<const std::uint8_t>(data, size));
  if (!p) return 0;
  auto again = zolt_client::Payload::from_json(p->serialize());
  if (!again || again->serialize() != p->serialize()) std::abort();
  return 0;
}
