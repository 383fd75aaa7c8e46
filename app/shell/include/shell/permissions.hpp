// The web view's permission policy: microphone and camera are granted without a prompt, every other
// request is left to the engine's own handling, except screen capture, which is granted only while
// a call's audio session is active.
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

enum class Decision { allow, deny, engine_default };

Decision decide_permission(Permission kind, bool call_audio_active);

}  // namespace shell
