// The progress callback of every attachment transfer: each call is one "zolt://transfer" event.
#pragma once

#include <string>

#include "app/lib/app.hpp"
#include "app/rich/records.hpp"
#include "zolt_client/files/transfer.hpp"

namespace app::rich {

zolt_client::attachments::Progress transfer_reporter(App& app, std::string tag, TransferDir dir);

// A callback that reports nothing, for transfers the page does not follow.
inline void silent_progress(std::uint64_t, std::uint64_t) {}

}  // namespace app::rich
