#pragma once
// Late copies of messages whose content arrived: a device that ended during a send, or whose send
// got no answer, sends the message again (a text, receipts, a reaction, an edit, details, a
// workspace's records), and the resend names the earlier sends it stands for (their epoch and
// generation). The server may still deliver such an earlier copy after the resend and more of the
// sender's messages; by then the receiver's ratchet has let go of its key, and it cannot be opened.
// The names a resend gave are kept here, per conversation and sender, so that copy is known for
// what it is and raises no alert; a message no resend named still does.

#include <string_view>
#include <vector>

#include "crypto/bytes.hpp"
#include "zolt_client/records/payload/payload.hpp"
#include "zolt_client/state/fwd.hpp"

namespace zolt_client::inline messaging {

// Keeps what a payload from `device` says it stands for (at most the last 1024 such sends of the
// conversation are kept).
void note_resent(State& state, std::string_view conversation, std::string_view device,
                 const std::vector<payload::SentAs>& was);

// Whether a message of the group that could not be opened is an earlier send a resend named: its
// sender, epoch and generation, read from its sender data. The name is used up.
bool late_copy_of_resent(State& state, std::string_view conversation, const MlsConversation& group,
                         crypto::ByteView message);

}  // namespace zolt_client::inline messaging
