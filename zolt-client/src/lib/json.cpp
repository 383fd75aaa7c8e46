/*
 * Adds up, by recursion over a parsed value, how many characters its JSON text may take.
 */
#include "zolt_client/lib/json.hpp"

namespace zolt_client::json {

std::size_t bound(const jsonrec::Content& c) {
  switch (c.kind) {
    case jsonrec::Kind::null:
    case jsonrec::Kind::boolean:
      return 5;
    case jsonrec::Kind::number:
      return 32;
    case jsonrec::Kind::string:
      return bound_text(c.string);
    case jsonrec::Kind::array: {
      std::size_t n = 2;
      // One more for the comma: [true,null] gives 2 + 6 + 6 = 14 for 11 characters.
      for (const auto& e : c.items) n += bound(e) + 1;
      return n;
    }
    case jsonrec::Kind::object: {
      std::size_t n = 2;
      for (const auto& [k, e] : c.members) n += bound_text(k) + 2 + bound(e);
      return n;
    }
  }
  return 32;
}

}  // namespace zolt_client::json
