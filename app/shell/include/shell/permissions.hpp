// The web view's permission policy: microphone and camera are granted without a prompt; screen
// capture only after the person said yes to the shell's own question, each time it is asked (a page
// that could share the screen unasked whenever a call runs would show others whatever the screen
// holds); every other request is left to the engine's own handling.
#pragma once

namespace shell {

enum class Permission {
  microphone,
  camera,
  geolocation,
  notifications,
  sensors,
  clipboard_read,
  downloads,
  file_access,
  autoplay,
  local_fonts,
  midi_sysex,
  window_management,
  screen_capture,
  unknown,
};

enum class Decision { allow, deny, ask, engine_default };

Decision decide_permission(Permission kind);
// The same for a request from `own_page` (the embedded page) or from anything else the window
// shows: microphone, camera and screen capture go only to the embedded page, every other origin is
// refused them.
Decision decide_permission(Permission kind, bool own_page);

}  // namespace shell
