// Lenient fields of stored records that did not read. Such a field takes its default, as its
// table says; a record can also keep the value it held, so that the next save of its store writes
// it back unchanged instead of silently replacing it, and can have each miss reported once.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "jsonrec/generic.hpp"

namespace jsonrec {

// Field key to the value that did not read; the empty key holds a whole record that did not read.
using Misses = std::map<std::string, nlohmann::json>;

// Told once per miss: the record's name and the field's key ("" for the whole record).
using MissObserver = void (*)(std::string_view record, std::string_view key);

}  // namespace jsonrec
