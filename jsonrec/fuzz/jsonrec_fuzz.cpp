// Reading never crashes on any input, and whatever reads is written, read and written again to
// the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../tests/example_records.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

template <class T>
void stable(std::string_view text) {
  auto first = jsonrec::from_str<T>(text);
  if (!first) {
    require(first.error().has_place());
    return;
  }
  std::string once = jsonrec::to_string(*first);
  auto second = jsonrec::from_str<T>(once);
  require(second.has_value());
  require(jsonrec::to_string(*second) == once);
  // The other roads read what the writer wrote.
  auto value = jsonrec::parse_value(once);
  require(value.has_value());
  require(jsonrec::from_value<T>(*value).has_value());
  auto content = jsonrec::parse_content(once);
  require(content.has_value());
  require(jsonrec::from_content<T>(*content).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = jsonrec::parse_value(text)) {
    std::string once = jsonrec::dump(*v);
    auto again = jsonrec::parse_value(once);
    require(again.has_value());
    require(jsonrec::dump(*again) == once);
  }
  if (auto c = jsonrec::parse_content(text)) {
    std::string once;
    jsonrec::Writer(once).content(*c);
    auto again = jsonrec::parse_content(once);
    require(again.has_value() && *again == *c);
    // Every reader on the buffered and value roads must fail cleanly or succeed.
    (void)jsonrec::from_content<jsonrec_test::Payload>(*c);
    (void)jsonrec::from_content<jsonrec_test::Settings>(*c);
    (void)jsonrec::from_value<jsonrec_test::Payload>(jsonrec::to_generic(*c));
    (void)jsonrec::from_value<jsonrec_test::ConvKind>(jsonrec::to_generic(*c));
  }
  stable<jsonrec_test::GroupEpoch>(text);
  stable<jsonrec_test::SendBody>(text);
  stable<jsonrec_test::Settings>(text);
  stable<jsonrec_test::Widths>(text);
  stable<jsonrec_test::Payload>(text);
  stable<jsonrec_test::ConvKind>(text);
  stable<jsonrec_test::Stored>(text);
  return 0;
}
