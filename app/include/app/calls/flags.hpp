// Process-wide call flags read by the window shell and set by the call commands.
#pragma once

#include <atomic>

namespace app::calls {

// The virtual-camera setting in force for this process, fixed when the browser arguments were made.
inline std::atomic<bool> vcam_at_start{false};
// Whether the page reported an active call audio session; false at start.
inline std::atomic<bool> call_audio_active{false};

}  // namespace app::calls
