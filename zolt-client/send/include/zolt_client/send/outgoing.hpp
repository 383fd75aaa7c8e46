#pragma once
// The handshakes of a conversation whose answer was lost, kept in the MLS store beside its group
// (record "outgoing/" and the conversation id) so that they are saved and restored with the
// pending commit they complete.

#include <optional>
#include <string>
#include <vector>

#include "jsonrec/jsonrec.hpp"
#include "zolt_client/base/client_record.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_client/net/records.hpp"

namespace zolt_client::inline send {

inline constexpr log::Target kSendTarget("send");

struct Outgoing {
  std::vector<std::string> to;
  std::string message;  // standard padded base64
  std::optional<net::GroupEpoch> commit;
  bool merge = false;  // completes the group's pending commit once the server has it
  // The Welcome of the pending commit kept before it: sent once that commit is merged, dropped
  // with it when it loses.
  bool follows = false;
  // Of a commit: what the person is told while its answer is awaited ("Adding carol@zolt.test… this
  // finishes when the server answers"), and the conversation's own line once it is merged.
  std::optional<std::string> waiting;
  std::optional<std::string> done;

  static constexpr auto json_table() {
    using jsonrec::field;
    return jsonrec::record<Outgoing>(
        "Outgoing", field("to", &Outgoing::to), field("message", &Outgoing::message),
        field("commit", &Outgoing::commit).skip_if_absent(), field("merge", &Outgoing::merge).or_default(),
        field("follows", &Outgoing::follows).or_default(),
        field("waiting", &Outgoing::waiting).or_default().skip_if_absent(),
        field("done", &Outgoing::done).or_default().skip_if_absent());
  }
  bool operator==(const Outgoing&) const = default;
};

// Keyed by the conversation id (lower hex of the group id).
inline constexpr ClientRecord<std::vector<Outgoing>> kOutgoingRecord("outgoing/", kSendTarget,
                                                                     "handshakes to resend");

}  // namespace zolt_client::inline send
