#pragma once
// A call's media keys: one base secret per MLS epoch from the group's exporter, bound to the call
// id; from it one frame key per participant and the twelve-digit verification code.

#include <expected>
#include <string>
#include <vector>

#include "zolt_client/base/error.hpp"
#include "zolt_client/base/mls.hpp"
#include "zolt_client/calls/table.hpp"

namespace zolt_client::calls {

// At most this many epochs stay usable.
inline constexpr std::size_t kMaxEpochs = 3;
// A new epoch is sent under once it is this old (while an older one is held).
inline constexpr std::uint64_t kSendDelayMs = 500;

// Makes sure the entry holds the base secret of the group's current epoch: "bad call id" for an
// id that is not even-length hex, the exporter's failure as crypto; the entry is unchanged then.
[[nodiscard]] std::expected<void, Error> epoch_base(const MlsConversation& group, CallEntry& entry);
// The keys of every held epoch for the requested pids, then the own pid, then each participant's
// (each pid once); "no key yet" without a base secret.
[[nodiscard]] std::expected<CallKeys, Error> frame_keys(const CallEntry& entry,
                                                        const std::vector<std::string>& pids);

}  // namespace zolt_client::calls
