/*
 * Maps a permission request to a decision, and turns a grant or a question into a denial when the
 * request is not from the program's own page.
 */
#include "shell/permissions.hpp"

namespace shell {

Decision decide_permission(Permission kind) {
  switch (kind) {
    case Permission::microphone:
    case Permission::camera:
      return Decision::allow;
    case Permission::screen_capture:
      return Decision::ask;
    default:
      return Decision::engine_default;
  }
}

Decision decide_permission(Permission kind, bool own_page) {
  const Decision d = decide_permission(kind);
  // engine_default passes through unchanged, whichever page asks.
  return (d == Decision::allow || d == Decision::ask) && !own_page ? Decision::deny : d;
}

}  // namespace shell
