/*
 * Ties the members of the request and reply records to their JSON keys, one json_table for each
 * record, and compiles them in this one place. ZOLT_NET_FIELD makes the key from the member's own
 * name, so renaming a member here also changes what is sent to or expected from the server. Each
 * table stands before its JSONREC_DEFINE, since an auto return type is not known until the body
 * has been read. The macro is dropped again at the end and doesn't reach other code.
 */
#include "zolt_client/net/records.hpp"

// The records of this area, compiled once here.
// A field named as its member.
#define ZOLT_NET_FIELD(R, name) jsonrec::field(#name, &R::name)

namespace zolt_client::net {
auto RegisterDeviceBody::json_table() {
  // The record's name is a plain string written by hand: unlike the keys, it doesn't follow when
  // the type is renamed.
  return jsonrec::record<RegisterDeviceBody>("RegisterDeviceBody", ZOLT_NET_FIELD(RegisterDeviceBody, device),
                                             ZOLT_NET_FIELD(RegisterDeviceBody, auth_key),
                                             ZOLT_NET_FIELD(RegisterDeviceBody, mls_key),
                                             ZOLT_NET_FIELD(RegisterDeviceBody, drop_key).skip_if_absent());
}
JSONREC_DEFINE(RegisterDeviceBody)
auto AttestationBody::json_table() {
  return jsonrec::record<AttestationBody>("AttestationBody", ZOLT_NET_FIELD(AttestationBody, attestation));
}
JSONREC_DEFINE(AttestationBody)
auto SealedRecipient::json_table() {
  return jsonrec::record<SealedRecipient>("SealedRecipient", ZOLT_NET_FIELD(SealedRecipient, device),
                                          ZOLT_NET_FIELD(SealedRecipient, cap));
}
JSONREC_DEFINE(SealedRecipient)
auto SealedSendBody::json_table() {
  // Shares its two keys with SendBody but has a table of its own, without "commit"; a key added to
  // one doesn't appear in the other.
  return jsonrec::record<SealedSendBody>("SealedSendBody", ZOLT_NET_FIELD(SealedSendBody, to),
                                         ZOLT_NET_FIELD(SealedSendBody, payload));
}
JSONREC_DEFINE(SealedSendBody)
auto CallTokenBody::json_table() {
  return jsonrec::record<CallTokenBody>("CallTokenBody", ZOLT_NET_FIELD(CallTokenBody, room),
                                        ZOLT_NET_FIELD(CallTokenBody, identity),
                                        ZOLT_NET_FIELD(CallTokenBody, start));
}
JSONREC_DEFINE(CallTokenBody)
auto PushRegisterBody::json_table() {
  return jsonrec::record<PushRegisterBody>("PushRegisterBody", ZOLT_NET_FIELD(PushRegisterBody, provider),
                                           ZOLT_NET_FIELD(PushRegisterBody, target));
}
JSONREC_DEFINE(PushRegisterBody)
auto KeyPackagesBody::json_table() {
  // Expands to jsonrec::field("key_packages", &KeyPackagesBody::key_packages), so the underscore
  // is part of the key as well.
  return jsonrec::record<KeyPackagesBody>("KeyPackagesBody", ZOLT_NET_FIELD(KeyPackagesBody, key_packages));
}
JSONREC_DEFINE(KeyPackagesBody)
auto GroupEpoch::json_table() {
  // The first macro argument must be the same type as in record<...>, because the member pointer
  // is formed from it.
  return jsonrec::record<GroupEpoch>("GroupEpoch", ZOLT_NET_FIELD(GroupEpoch, group),
                                     ZOLT_NET_FIELD(GroupEpoch, epoch));
}
JSONREC_DEFINE(GroupEpoch)
auto SendBody::json_table() {
  // "commit" is the one key here marked skip_if_absent, as "drop_key" is in RegisterDeviceBody.
  // Taking the mark off would change the body for senders that leave it unset.
  return jsonrec::record<SendBody>("SendBody", ZOLT_NET_FIELD(SendBody, to),
                                   ZOLT_NET_FIELD(SendBody, payload),
                                   ZOLT_NET_FIELD(SendBody, commit).skip_if_absent());
}
JSONREC_DEFINE(SendBody)
auto AckBody::json_table() {
  // A single member still gets its key: the ids stand under "ids" and are not the whole body. The
  // other one-member records here work the same way.
  return jsonrec::record<AckBody>("AckBody", ZOLT_NET_FIELD(AckBody, ids));
}
JSONREC_DEFINE(AckBody)
auto SavesBody::json_table() {
  return jsonrec::record<SavesBody>("SavesBody", ZOLT_NET_FIELD(SavesBody, saves));
}
JSONREC_DEFINE(SavesBody)
auto SealedCapsBody::json_table() {
  return jsonrec::record<SealedCapsBody>("SealedCapsBody", ZOLT_NET_FIELD(SealedCapsBody, caps));
}
JSONREC_DEFINE(SealedCapsBody)
auto SealedSent::json_table() {
  // "queued" is also the one key of Sent; "rejected" exists only in this record, so the two
  // replies can't be read through one table.
  return jsonrec::record<SealedSent>("SealedSent", ZOLT_NET_FIELD(SealedSent, queued),
                                     ZOLT_NET_FIELD(SealedSent, rejected));
}
JSONREC_DEFINE(SealedSent)
auto CallToken::json_table() {
  return jsonrec::record<CallToken>("CallToken", ZOLT_NET_FIELD(CallToken, url),
                                    ZOLT_NET_FIELD(CallToken, token), ZOLT_NET_FIELD(CallToken, expires));
}
JSONREC_DEFINE(CallToken)
auto DeviceRecord::json_table() {
  return jsonrec::record<DeviceRecord>("DeviceRecord", ZOLT_NET_FIELD(DeviceRecord, device),
                                       ZOLT_NET_FIELD(DeviceRecord, attestation));
}
JSONREC_DEFINE(DeviceRecord)
auto Devices::json_table() {
  return jsonrec::record<Devices>("Devices", ZOLT_NET_FIELD(Devices, devices));
}
JSONREC_DEFINE(Devices)
auto Uploaded::json_table() {
  return jsonrec::record<Uploaded>("Uploaded", ZOLT_NET_FIELD(Uploaded, device),
                                   ZOLT_NET_FIELD(Uploaded, available));
}
JSONREC_DEFINE(Uploaded)
auto ClaimedDevice::json_table() {
  // Has the two keys of DeviceRecord with "key_package" between them. The tables are separate, so
  // a change to "attestation" must be made in both.
  return jsonrec::record<ClaimedDevice>("ClaimedDevice", ZOLT_NET_FIELD(ClaimedDevice, device),
                                        ZOLT_NET_FIELD(ClaimedDevice, key_package),
                                        ZOLT_NET_FIELD(ClaimedDevice, attestation));
}
JSONREC_DEFINE(ClaimedDevice)
auto Claimed::json_table() {
  return jsonrec::record<Claimed>("Claimed", ZOLT_NET_FIELD(Claimed, devices));
}
JSONREC_DEFINE(Claimed)
auto Sent::json_table() {
  return jsonrec::record<Sent>("Sent", ZOLT_NET_FIELD(Sent, queued));
}
JSONREC_DEFINE(Sent)
auto InboxItem::json_table() {
  return jsonrec::record<InboxItem>("InboxItem", ZOLT_NET_FIELD(InboxItem, id),
                                    ZOLT_NET_FIELD(InboxItem, payload));
}
JSONREC_DEFINE(InboxItem)
auto Inbox::json_table() {
  return jsonrec::record<Inbox>("Inbox", ZOLT_NET_FIELD(Inbox, items));
}
JSONREC_DEFINE(Inbox)
auto Created::json_table() {
  return jsonrec::record<Created>("Created", ZOLT_NET_FIELD(Created, id), ZOLT_NET_FIELD(Created, expires),
                                  ZOLT_NET_FIELD(Created, chunk));
}
JSONREC_DEFINE(Created)

#undef ZOLT_NET_FIELD
}  // namespace zolt_client::net
