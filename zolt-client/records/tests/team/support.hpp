// Small helpers shared by the workspace record tests.
#pragma once

// Case tables spell out only the leading fields of a record and leave the rest at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <jsonrec/jsonrec.hpp>
#include <string>
#include <string_view>

namespace team_test {

inline nlohmann::json value(std::string_view text) {
  auto v = jsonrec::parse_value(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : nlohmann::json();
}

// Reads `text` from a parsed value and gives the error message, or "" when it reads.
template <class T>
std::string value_error(std::string_view text) {
  auto r = jsonrec::from_value<T>(value(text));
  return r ? std::string() : r.error().message;
}

// Written text, read back from a parsed value and written again: the same bytes.
template <class T>
void expect_stable(const T& v) {
  const std::string first = jsonrec::to_string(v);
  auto back = jsonrec::from_value<T>(value(first));
  ASSERT_TRUE(back.has_value()) << first << ": " << back.error().message;
  EXPECT_EQ(jsonrec::to_string(*back), first);
}

}  // namespace team_test
