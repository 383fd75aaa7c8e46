/*
 * Hands out one unique name per id: Point, then Point2 for another id.
 */
#include "jsonrec/shape.hpp"

namespace jsonrec {

std::string Shapes::name_of(const void* id, std::string_view name, bool* fresh) {
  if (auto it = names_.find(id); it != names_.end()) {
    *fresh = false;
    return it->second;
  }
  std::string given(name);
  for (int n = 2; named.contains(given); ++n) given = std::string(name) + std::to_string(n);
  names_.emplace(id, given);
  // Claims the name at once, so a later id gets a suffix.
  named[given] = nullptr;
  *fresh = true;
  return given;
}

}  // namespace jsonrec
