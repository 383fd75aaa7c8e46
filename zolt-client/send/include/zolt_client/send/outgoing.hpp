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
  // Of a commit in a workspace's conversation: the change of members it makes goes into the
  // workspace's audit trail once it is merged, whoever sends it then.
  bool audit = false;

  static constexpr auto json_table() {
    using jsonrec::field;
    return jsonrec::record<Outgoing>(
        "Outgoing", field("to", &Outgoing::to), field("message", &Outgoing::message),
        field("commit", &Outgoing::commit).skip_if_absent(), field("merge", &Outgoing::merge).or_default(),
        field("follows", &Outgoing::follows).or_default(),
        field("waiting", &Outgoing::waiting).or_default().skip_if_absent(),
        field("done", &Outgoing::done).or_default().skip_if_absent(),
        field("audit", &Outgoing::audit).or_default().skip_if_default());
  }
  bool operator==(const Outgoing&) const = default;
};

// Keyed by the conversation id (lower hex of the group id).
inline constexpr ClientRecord<std::vector<Outgoing>> kOutgoingRecord("outgoing/", kSendTarget,
                                                                     "handshakes to resend");

// The changes of members merged and not yet written into their workspaces' audit trails, oldest
// first; kept with the merge, so a device that ends before writing them still does.
struct KeptChange {
  std::string conversation;
  std::vector<std::string> added, removed;  // accounts

  static constexpr auto json_table() {
    using jsonrec::field;
    return jsonrec::record<KeptChange>("KeptChange", field("conversation", &KeptChange::conversation),
                                       field("added", &KeptChange::added).or_default(),
                                       field("removed", &KeptChange::removed).or_default());
  }
  bool operator==(const KeptChange&) const = default;
};
inline constexpr ClientRecord<std::vector<KeptChange>> kMembersChangedRecord("outgoing.audit", kSendTarget,
                                                                             "changes of members to audit");

}  // namespace zolt_client::inline send
