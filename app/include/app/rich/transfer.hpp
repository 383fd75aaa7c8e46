// The progress callback of every attachment transfer: each call is one "zolt://transfer" event.
#pragma once

#include <string>

#include "app/lib/app.hpp"
#include "app/rich/records.hpp"
#include "zolt_client/attachments/transfer.hpp"
#include "zolt_client/records/message/message.hpp"

namespace app::rich {

zolt_client::attachments::Progress transfer_reporter(App& app, std::string tag, TransferDir dir);

// The message as the page may see it: an attachment's key never leaves the backend.
inline zolt_client::Message without_key(zolt_client::Message m) {
  if (m.att) m.att->key.clear();
  return m;
}

// A callback that reports nothing, for transfers the page does not follow.
inline void silent_progress(std::uint64_t, std::uint64_t) {}

}  // namespace app::rich
