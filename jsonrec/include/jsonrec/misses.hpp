// Lenient fields of stored records that did not read. Such a field takes its default, as its
// table says; a record can also keep the value it held, so that the next save of its store writes
// it back unchanged instead of silently replacing it, and can have each miss reported once.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "jsonrec/generic.hpp"

namespace jsonrec {

// Field key to the value that did not read; the empty key holds a whole record that did not read.
using Misses = std::map<std::string, nlohmann::json>;

// Told once per miss: the record's name and the field's key ("" for the whole record).
using MissObserver = void (*)(std::string_view record, std::string_view key);

namespace detail {

// Misses are told only once the outermost read they belong to has succeeded: a miss inside a
// record that then fails as a whole (and is kept whole, or fails the read) is not one of its own.
// One scope per record read.
class MissScope {
 public:
  MissScope();
  ~MissScope();
  MissScope(const MissScope&) = delete;
  MissScope& operator=(const MissScope&) = delete;
  void succeed() { ok_ = true; }

 private:
  std::size_t mark_;
  bool ok_ = false;
};
std::size_t miss_mark();
void drop_misses(std::size_t mark);  // forgets the misses noted since `mark`
void note_miss(MissObserver observer, std::string_view record, std::string_view key);

}  // namespace detail

}  // namespace jsonrec
