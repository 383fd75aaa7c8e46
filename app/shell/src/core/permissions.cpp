#include "shell/permissions.hpp"

namespace shell {

Decision decide_permission(Permission kind, bool call_audio_active) {
  switch (kind) {
    case Permission::microphone:
    case Permission::camera:
      return Decision::allow;
    case Permission::screen_capture:
      return call_audio_active ? Decision::allow : Decision::deny;
    default:
      return Decision::engine_default;
  }
}

}  // namespace shell
