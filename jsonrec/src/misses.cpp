#include "jsonrec/misses.hpp"

#include <vector>

namespace jsonrec {

namespace {
thread_local bool writing = false;

struct Noted {
  MissObserver observer;
  std::string record, key;
};
thread_local int read_depth = 0;
thread_local std::vector<Noted> noted;
}  // namespace

WriteMisses::WriteMisses() : previous_(writing) {
  writing = true;
}
WriteMisses::~WriteMisses() {
  writing = previous_;
}
bool writing_misses() {
  return writing;
}

namespace detail {

MissScope::MissScope() : mark_(noted.size()) {
  ++read_depth;
}
MissScope::~MissScope() {
  if (!ok_) drop_misses(mark_);
  if (--read_depth > 0) return;
  // Taken out first: an observer may read records of its own.
  std::vector<Noted> told = std::move(noted);
  noted.clear();
  if (!ok_) return;
  for (const auto& n : told) n.observer(n.record, n.key);
}
std::size_t miss_mark() {
  return noted.size();
}
void drop_misses(std::size_t mark) {
  if (mark < noted.size()) noted.resize(mark);
}
void note_miss(MissObserver observer, std::string_view record, std::string_view key) {
  if (read_depth == 0) {
    observer(record, key);
    return;
  }
  noted.push_back({observer, std::string(record), std::string(key)});
}

}  // namespace detail

}  // namespace jsonrec
