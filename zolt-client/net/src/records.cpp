#include "zolt_client/net/records.hpp"

// The records of this area, compiled once here.
namespace zolt_client::net {
JSONREC_DEFINE(RegisterDeviceBody)
JSONREC_DEFINE(AttestationBody)
JSONREC_DEFINE(SealedRecipient)
JSONREC_DEFINE(SealedSendBody)
JSONREC_DEFINE(CallTokenBody)
JSONREC_DEFINE(PushRegisterBody)
JSONREC_DEFINE(KeyPackagesBody)
JSONREC_DEFINE(GroupEpoch)
JSONREC_DEFINE(SendBody)
JSONREC_DEFINE(AckBody)
JSONREC_DEFINE(SealedCapsBody)
JSONREC_DEFINE(SealedSent)
JSONREC_DEFINE(CallToken)
JSONREC_DEFINE(DeviceRecord)
JSONREC_DEFINE(Devices)
JSONREC_DEFINE(Uploaded)
JSONREC_DEFINE(ClaimedDevice)
JSONREC_DEFINE(Claimed)
JSONREC_DEFINE(Sent)
JSONREC_DEFINE(InboxItem)
JSONREC_DEFINE(Inbox)
JSONREC_DEFINE(Created)
}  // namespace zolt_client::net
