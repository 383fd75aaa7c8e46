// Small helpers shared by the record tests.
#pragma once

#include <gtest/gtest.h>

#include <jsonrec/jsonrec.hpp>
#include <string>
#include <string_view>

namespace zolt_client::records_test {

// The error message of a failed read, or "" when the read succeeded.
template <class T>
std::string error_of(const jsonrec::Result<T>& r) {
  return r ? std::string() : r.error().message;
}

// Parses test input that is known to be well-formed JSON.
inline nlohmann::json json_of(std::string_view text) {
  auto v = jsonrec::parse_value(text);
  return v ? *v : nlohmann::json();
}

// Reads `text` on the buffered road (repeated keys are seen there).
template <class T>
[[nodiscard]] jsonrec::Result<T> from_content_text(std::string_view text) {
  auto c = jsonrec::parse_content(text);
  if (!c) return std::unexpected(c.error());
  return jsonrec::from_content<T>(*c);
}

// Writes, reads back and writes again; both texts must agree.
template <class T>
std::string rewritten(const T& v) {
  const std::string first = jsonrec::to_string(v);
  auto back = jsonrec::from_str<T>(first);
  if (!back) return "read failed: " + back.error().text();
  const std::string second = jsonrec::to_string(*back);
  return second == first ? first : "changed: " + first + " -> " + second;
}

// Written, read back from the text and from the parsed value: the same record and the same text.
template <class T>
void expect_stable(const T& v) {
  const std::string text = jsonrec::to_string(v);
  EXPECT_EQ(rewritten(v), text);
  auto back = jsonrec::from_value<T>(json_of(text));
  ASSERT_TRUE(back) << text;
  EXPECT_EQ(jsonrec::to_string(*back), text);
  EXPECT_TRUE(*back == v) << text;
}

}  // namespace zolt_client::records_test
