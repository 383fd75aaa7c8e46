// The records that the shell's, device-linking and backup commands answer with. They are only
// written: keys in the order below, every key every time, null for an absent value.
#pragma once

#include <cstdint>
#include <jsonrec/jsonrec.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zolt_client/records/message/message.hpp"

namespace app {

// The answer of `safety_code`: nine words and six digit groups per side, lower side first.
struct SafetyCode {
  std::vector<std::string> words;
  std::string digits;

  friend bool operator==(const SafetyCode&, const SafetyCode&) = default;

  static auto json_table();
  JSONREC_RECORD(SafetyCode)
};

enum class ActivityKind { mention, reaction };
constexpr auto json_words(ActivityKind) {
  return jsonrec::words<ActivityKind>(
      "ActivityKind", {{ActivityKind::mention, "mention"}, {ActivityKind::reaction, "reaction"}});
}

// One row of the answer of `activity`.
struct ActivityItem {
  std::string conversation;
  std::string message;  // the message id
  ActivityKind kind = ActivityKind::mention;
  std::string by;     // user id of the author of the mention or the reaction
  std::string emoji;  // empty for a mention
  std::uint64_t ts = 0;
  bool unread = false;

  friend bool operator==(const ActivityItem&, const ActivityItem&) = default;

  static auto json_table();
  JSONREC_RECORD(ActivityItem)
};

// One row of the answer of `search_messages`; the message is written whole by its own writer.
struct SearchHit {
  std::string conversation;
  zolt_client::Message message;

  friend bool operator==(const SearchHit&, const SearchHit&) = default;

  static auto json_table();
  JSONREC_RECORD(SearchHit)
};

// The answer of `search_messages`: the array of its hits; while the search index of an upgraded
// database is still being filled, an object holding them and the line that says so, since older
// messages may be missing from them ({"hits": [...], "preparing": kSearchPreparing}).
struct SearchAnswer {
  std::vector<SearchHit> hits;
  std::optional<std::string> preparing;

  friend bool operator==(const SearchAnswer&, const SearchAnswer&) = default;

  JSONREC_ENTRIES(SearchAnswer)
};
inline constexpr std::string_view kSearchPreparing =
    "Search is still being prepared on this device: older messages may be missing.";

// The answer of a change of members whose commit waits for the server's answer (null once it is
// done): what the person is told meanwhile. The change is kept, and a later round, or the same
// change asked again, sends it again; its outcome is not known, so it is no failure.
struct Waiting {
  std::string waiting;  // "Adding carol@zolt.test… this finishes when the server answers"

  friend bool operator==(const Waiting&, const Waiting&) = default;

  static auto json_table();
  JSONREC_RECORD(Waiting)
};

// The answer of `link_poll` once a new device answered (before that the command answers null).
struct LinkPoll {
  std::string device;
  std::string code;  // six digits

  friend bool operator==(const LinkPoll&, const LinkPoll&) = default;

  static auto json_table();
  JSONREC_RECORD(LinkPoll)
};

// The answer of `link_offer`.
struct LinkOfferView {
  std::string qr;
  std::uint64_t expires = 0;  // unix seconds

  friend bool operator==(const LinkOfferView&, const LinkOfferView&) = default;

  static auto json_table();
  JSONREC_RECORD(LinkOfferView)
};

namespace link_finish {
struct Waiting {
  friend bool operator==(const Waiting&, const Waiting&) = default;
  static constexpr auto json_table() { return jsonrec::record<Waiting>("LinkFinish::Waiting").as_variant(); }
};
struct Done {
  std::uint64_t conversations = 0;  // imported
  std::uint64_t messages = 0;       // imported
  friend bool operator==(const Done&, const Done&) = default;
  static constexpr auto json_table() {
    using jsonrec::field;
    return jsonrec::record<Done>("LinkFinish::Done", field("conversations", &Done::conversations),
                                 field("messages", &Done::messages))
        .as_variant();
  }
};
struct Expired {
  friend bool operator==(const Expired&, const Expired&) = default;
  static constexpr auto json_table() { return jsonrec::record<Expired>("LinkFinish::Expired").as_variant(); }
};
}  // namespace link_finish

// The answer of `link_finish` on the new device, tagged by "state".
struct LinkFinish {
  using Waiting = link_finish::Waiting;
  using Done = link_finish::Done;
  using Expired = link_finish::Expired;

  std::variant<Waiting, Done, Expired> value;

  friend bool operator==(const LinkFinish&, const LinkFinish&) = default;

  static auto json_table();
  JSONREC_RECORD(LinkFinish)
};

// The answer of `backup_status` and `backup_now`.
struct BackupStatus {
  bool enabled = false;
  bool phrase_on_device = false;
  std::optional<std::uint64_t> last_backup;  // unix seconds; none before the first upload
  std::uint64_t bytes = 0;                   // size of the last upload

  friend bool operator==(const BackupStatus&, const BackupStatus&) = default;

  static auto json_table();
  JSONREC_RECORD(BackupStatus)
};

// The answer of `backup_enable` and `backup_new_phrase`: the new recovery phrase, one word per
// element. The words are a secret; they are overwritten when the record goes.
struct RecoveryWords {
  std::vector<std::string> words;

  RecoveryWords() = default;
  explicit RecoveryWords(std::vector<std::string> w) : words(std::move(w)) {}
  RecoveryWords(const RecoveryWords&) = default;
  RecoveryWords(RecoveryWords&&) noexcept = default;
  RecoveryWords& operator=(const RecoveryWords&);
  RecoveryWords& operator=(RecoveryWords&&) noexcept;
  ~RecoveryWords();

  friend bool operator==(const RecoveryWords&, const RecoveryWords&) = default;

  static auto json_table();
  JSONREC_RECORD(RecoveryWords)
};

// The answer of `backup_restore`.
struct RestoreSummary {
  std::uint64_t conversations = 0;
  std::uint64_t messages = 0;
  std::uint64_t rejoin_requested = 0;
  std::uint64_t backup_created = 0;  // unix seconds

  friend bool operator==(const RestoreSummary&, const RestoreSummary&) = default;

  static auto json_table();
  JSONREC_RECORD(RestoreSummary)
};

// Overwrites the bytes of a text that held a secret, then empties it.
void wipe_text(std::string& s) noexcept;

}  // namespace app
