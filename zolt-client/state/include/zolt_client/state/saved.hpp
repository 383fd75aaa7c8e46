#pragma once
// The persisted form of the client state: the JSON text inside the state file.
//
// `Saved` reads with the record toolkit: 18 fields, the first nine required, keys in any order,
// also as an array of the values. `rich`, `ws` and `teams` read leniently, with one change: a
// value that does not read as its record is not dropped but kept as the text it was stored as
// and written back unchanged (one warning is logged), so an older or damaged reader never
// destroys what a member held.
//
// Writing goes through the member writers below, which `State::save` also applies to the live
// state, so a save needs no copy of the state and the two write the same bytes.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/bytes.hpp"
#include "jsonrec/jsonrec.hpp"
#include "zolt_client/kt/records.hpp"
#include "zolt_client/message/contact.hpp"
#include "zolt_client/message/conversation.hpp"
#include "zolt_client/message/message.hpp"
#include "zolt_client/rich/rich_state.hpp"
#include "zolt_client/sealed/state.hpp"
#include "zolt_client/state/backup.hpp"
#include "zolt_client/state/link.hpp"
#include "zolt_client/team_records/team_state.hpp"
#include "zolt_client/workspace/prefs.hpp"
#include "zolt_proto/records.hpp"

namespace zolt_client {

struct Saved {
  JSONREC_ENTRIES(Saved)
  std::uint32_t v = 1;
  std::string device_id;
  KeyText auth_secret;  // base64 of the 32-byte request-signing seed
  std::string mls_key;  // base64 of the MLS signature public key
  zolt_proto::SignedAttestation attestation;
  std::map<std::string, zolt_proto::HomeKeys> home_keys;
  std::map<std::string, Contact> contacts;
  ConversationInfo::Map conversations;
  Message::Map messages;
  std::string endpoints_api;
  std::map<std::string, std::string> endpoints_homes;
  kt::KtState kt;
  sealed::SealedState sealed;
  LinkState link;
  BackupState backup;
  jsonrec::Kept<RichState> rich;
  jsonrec::Kept<WsState> ws;
  jsonrec::Kept<TeamState> teams;

  friend bool operator==(const Saved&, const Saved&) = default;

  static constexpr std::size_t field_count = 18;

  static auto json_table() {
    using jsonrec::field;
    using S = Saved;
    return jsonrec::record<S>(
        "Saved", field("v", &S::v), field("device_id", &S::device_id), field("auth_secret", &S::auth_secret),
        field("mls_key", &S::mls_key), field("attestation", &S::attestation),
        field("home_keys", &S::home_keys), field("contacts", &S::contacts),
        field("conversations", &S::conversations), field("messages", &S::messages),
        field("endpoints_api", &S::endpoints_api).or_default(),
        field("endpoints_homes", &S::endpoints_homes).or_default(), field("kt", &S::kt).or_default(),
        field("sealed", &S::sealed).or_default(), field("link", &S::link).or_default(),
        field("backup", &S::backup).or_default(), field("rich", &S::rich).or_default(),
        field("ws", &S::ws).or_default(), field("teams", &S::teams).or_default());
  }

  // One whole JSON document; the error is the reader's. Logs one warning for each of `rich`,
  // `ws` and `teams` kept as stored text.
  static jsonrec::Result<Saved> from_json(crypto::ByteView json);
  static jsonrec::Result<Saved> from_str(std::string_view json);
  // The compact text, in a buffer zeroed when freed. `v` is always written as 1.
  crypto::SecretBytes to_json() const;

  // The member writers, each writing its key and value into the object that `begin` opens
  // (members 5 to 18; the first four are written by `begin`) of a writer of the stored form. Kept
  // text for a lenient member is written back while the member still holds its default, that
  // is, while nothing has replaced what was stored.
  static void begin(jsonrec::Writer& w, std::string_view device_id, std::string_view auth_secret,
                    std::string_view mls_key);
  static void serialize_attestation(jsonrec::Writer& w, const zolt_proto::SignedAttestation& v);
  static void serialize_home_keys(jsonrec::Writer& w, const std::map<std::string, zolt_proto::HomeKeys>& v);
  static void serialize_contacts(jsonrec::Writer& w, const std::map<std::string, Contact>& v);
  static void serialize_conversations(jsonrec::Writer& w, const ConversationInfo::Map& v);
  static void serialize_messages(jsonrec::Writer& w, const Message::Map& v);
  static void serialize_endpoints(jsonrec::Writer& w, std::string_view api,
                                  const std::map<std::string, std::string>& homes);
  static void serialize_kt(jsonrec::Writer& w, const kt::KtState& v);
  static void serialize_sealed(jsonrec::Writer& w, const sealed::SealedState& v);
  static void serialize_link(jsonrec::Writer& w, const LinkState& v);
  static void serialize_backup(jsonrec::Writer& w, const BackupState& v);
  static void serialize_rich(jsonrec::Writer& w, const RichState& v, std::optional<std::string_view> kept);
  static void serialize_ws(jsonrec::Writer& w, const WsState& v, std::optional<std::string_view> kept);
  static void serialize_teams(jsonrec::Writer& w, const TeamState& v, std::optional<std::string_view> kept);
  static void end(jsonrec::Writer& w) { w.end_object(); }
};

}  // namespace zolt_client
