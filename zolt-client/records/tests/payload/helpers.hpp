// Shared helpers of the payload tests: the three reading roads and error texts.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "zolt_client/records/payload/payload.hpp"

namespace payload_test {

using zolt_client::Payload;

// Straight from text.
[[nodiscard]] inline jsonrec::Result<Payload> read_text(std::string_view text) {
  return Payload::from_str(text);
}
// From buffered content, as a union nested in another record would see it.
[[nodiscard]] inline jsonrec::Result<Payload> read_buffered(std::string_view text) {
  auto c = jsonrec::parse_content(text);
  if (!c) return std::unexpected(c.error());
  return jsonrec::from_content<Payload>(*c);
}
// From a parsed generic value (a repeated key is already gone there).
[[nodiscard]] inline jsonrec::Result<Payload> read_value(std::string_view text) {
  auto v = jsonrec::parse_value(text);
  if (!v) return std::unexpected(v.error());
  return Payload::from_value(*v);
}

inline std::string written(const Payload& p) {
  auto bytes = p.serialize();
  return std::string(bytes.begin(), bytes.end());
}

// The error message of a failed read, or "" when it read.
template <class T>
std::string error_of(const jsonrec::Result<T>& r) {
  return r ? std::string() : r.error().message;
}

}  // namespace payload_test
