#pragma once
// Shared by the record tests: a record's written text and its reader's message.

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zolt_client::net::test {

inline std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

template <class T>
std::string written(const T& record) {
  std::vector<std::uint8_t> out;
  record.serialize(out);
  return std::string(out.begin(), out.end());
}

// The reader's message for `text`, or "" when it reads.
template <class T>
std::string read_error(std::string_view text) {
  auto r = T::from_json(bytes(text));
  return r ? std::string() : r.error().message;
}

// Written, read back and written again: the same record and the same bytes.
template <class T>
void expect_stable(const T& record) {
  const std::string first = written(record);
  auto back = T::from_json(bytes(first));
  ASSERT_TRUE(back) << first << ": " << back.error().text();
  EXPECT_EQ(*back, record) << first;
  EXPECT_EQ(written(*back), first);
}

}  // namespace zolt_client::net::test
