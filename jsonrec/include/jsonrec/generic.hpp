// The generic JSON value, nlohmann::json, with its heavy code compiled once, in this library: the
// value's members, its object map and array, its text writer and its parser over text and bytes.
// Every file would otherwise compile all of that again (several hundred kilobytes of code each
// under the sanitizers). Include this header instead of <nlohmann/json.hpp>; a file that includes
// nlohmann's header alone still builds and compiles that code itself.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

namespace jsonrec::generic {
// The inputs the parser reads here: a string, a character range, a byte view.
using TextInput = nlohmann::detail::iterator_input_adapter<std::string::const_iterator>;
using CharsInput = nlohmann::detail::iterator_input_adapter<const char*>;
using BytesInput = nlohmann::detail::iterator_input_adapter<std::span<const std::uint8_t>::iterator>;
}  // namespace jsonrec::generic

// X(...) once for each instantiation: declared extern here, defined in generic.cpp.
#define JSONREC_GENERIC_INSTANCES(X)                                              \
  X(class nlohmann::basic_json<>)                                                 \
  X(class std::map<std::string, nlohmann::json>)                                  \
  X(class std::map<std::string, nlohmann::json, std::less<>>)                     \
  X(class std::vector<nlohmann::json>)                                            \
  X(class nlohmann::detail::serializer<nlohmann::json>)                           \
  X(class nlohmann::detail::json_sax_dom_parser<nlohmann::json>)                  \
  X(class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>)         \
  X(class nlohmann::detail::lexer<nlohmann::json, jsonrec::generic::TextInput>)   \
  X(class nlohmann::detail::parser<nlohmann::json, jsonrec::generic::TextInput>)  \
  X(class nlohmann::detail::lexer<nlohmann::json, jsonrec::generic::CharsInput>)  \
  X(class nlohmann::detail::parser<nlohmann::json, jsonrec::generic::CharsInput>) \
  X(class nlohmann::detail::lexer<nlohmann::json, jsonrec::generic::BytesInput>)  \
  X(class nlohmann::detail::parser<nlohmann::json, jsonrec::generic::BytesInput>)

#define JSONREC_GENERIC_EXTERN(...) extern template __VA_ARGS__;
JSONREC_GENERIC_INSTANCES(JSONREC_GENERIC_EXTERN)
#undef JSONREC_GENERIC_EXTERN
