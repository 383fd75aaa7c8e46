#include "shell/permissions.hpp"

namespace shell {

Decision decide_permission(Permission kind) {
  switch (kind) {
    case Permission::microphone:
    case Permission::camera:
      return Decision::allow;
    default:
      return Decision::engine_default;
  }
}

}  // namespace shell
