// Tables of reading cases for the stored records, and the check that a record read as a member
// of the state record comes back whole.
#pragma once

#include <gtest/gtest.h>

#include <jsonrec/jsonrec.hpp>
#include <string>
#include <vector>

#include "../../records/tests/message/helpers.hpp"

namespace zolt_client::state_test {

struct Case {
  std::string name;
  std::string input;
  std::string error;  // "" when the read succeeds
};

template <class T>
void check_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.input.substr(0, 200));
    EXPECT_EQ(records_test::error_of(T::from_str(c.input)), c.error);
  }
}

// Read back from a reader positioned at its value, as the state record reads its members.
template <class T>
void expect_member_round_trip(const T& v) {
  const std::string text = jsonrec::to_string(v);
  auto src = jsonrec::text_source(text);
  auto back = T::deserialize(*src);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, v);
}

}  // namespace zolt_client::state_test
