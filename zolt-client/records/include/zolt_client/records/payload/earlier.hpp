#pragma once
// The earlier sends a payload stands for. A message whose send got no answer, or whose device ended
// during the send, is sent again; the server may still deliver the earlier copy after the resend
// and more of the sender's messages, when the receiver's ratchet has let go of its key. Every
// payload may name such sends in a member `was` beside its own (a reader that does not know the
// member skips it), so the receiver knows the late copy's content arrived.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zolt_client/records/payload/payload.hpp"

namespace zolt_client::inline records::payload {

// The sends a payload's text names, the last `SentAs::max_named` of them; none when it names none,
// or when they do not read.
std::vector<SentAs> earlier_sends(std::span<const std::uint8_t> payload);

// What a payload carries in place of an earlier send of the same thing, each as a key: a text by
// its id, the receipts of a kind, a reaction, an edit, a deletion or a pin of a message, the
// details it sets, the timer, each record of a workspace's log. Two sends sharing a key, the later
// stands for the earlier. None for what is never sent in place of another (a call's signal, a
// presence, a request for records).
struct Carried {
  std::vector<std::string> keys;
  bool names = false;  // the payload names earlier sends already
};
Carried carried(std::span<const std::uint8_t> payload);

// The payload's text naming `sends` after its other members. Unchanged when there are none, when
// it is not a JSON object, or when it names some already.
std::vector<std::uint8_t> naming(std::span<const std::uint8_t> payload, const std::vector<SentAs>& sends);

}  // namespace zolt_client::inline records::payload
