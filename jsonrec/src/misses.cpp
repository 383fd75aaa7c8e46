/*
 * Keeps a per-thread flag that WriteMisses raises and its destructor restores, so scopes can nest.
 */
#include "jsonrec/misses.hpp"

namespace jsonrec {

namespace {
thread_local bool writing = false;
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

}  // namespace jsonrec
