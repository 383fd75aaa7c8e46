// Client events: what the backend tells the page has changed. Written only, never read.
#pragma once

#include <cstdint>
#include <jsonrec/jsonrec.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zolt_client/base/value.hpp"
#include "zolt_client/records/message/message.hpp"
#include "zolt_client/records/message/task.hpp"
#include "zolt_client/records/payload/calls.hpp"

namespace zolt_client::inline records {

// Kinds of one shape share their declaration.
#define ZOLT_EVENT_TEXT(Name, key)                                                                        \
  struct Name {                                                                                           \
    std::string key;                                                                                      \
    friend bool operator==(const Name&, const Name&) = default;                                           \
    static constexpr auto json_table() {                                                                  \
      return jsonrec::record<Name>("ClientEvent::" #Name, jsonrec::field(#key, &Name::key)).as_variant(); \
    }                                                                                                     \
  }
// The preprocessor turns #Name into a string and joins it to the prefix, so ZOLT_EVENT_ID(Edited)
// gets the record name "ClientEvent::Edited". The body ends without a semicolon, so each use
// supplies its own.
#define ZOLT_EVENT_ID(Name)                                                             \
  struct Name {                                                                         \
    std::string conversation;                                                           \
    std::string id;                                                                     \
    friend bool operator==(const Name&, const Name&) = default;                         \
    static constexpr auto json_table() {                                                \
      return jsonrec::record<Name>("ClientEvent::" #Name,                               \
                                   jsonrec::field("conversation", &Name::conversation), \
                                   jsonrec::field("id", &Name::id))                     \
          .as_variant();                                                                \
    }                                                                                   \
  }
// One event can cover many ids, but they all belong to the single conversation named beside them;
// ids from two conversations need two events. Nothing here bounds the list or refuses an empty
// one.
#define ZOLT_EVENT_IDS(Name)                                                            \
  struct Name {                                                                         \
    std::string conversation;                                                           \
    std::vector<std::string> ids;                                                       \
    friend bool operator==(const Name&, const Name&) = default;                         \
    static constexpr auto json_table() {                                                \
      return jsonrec::record<Name>("ClientEvent::" #Name,                               \
                                   jsonrec::field("conversation", &Name::conversation), \
                                   jsonrec::field("ids", &Name::ids))                   \
          .as_variant();                                                                \
    }                                                                                   \
  }
// With no members, the defaulted comparison finds any two values of such a kind equal; the kind
// itself is the whole message.
#define ZOLT_EVENT_EMPTY(Name)                                                                               \
  struct Name {                                                                                              \
    friend bool operator==(const Name&, const Name&) = default;                                              \
    static constexpr auto json_table() { return jsonrec::record<Name>("ClientEvent::" #Name).as_variant(); } \
  }

// The kinds, outside `ClientEvent` so that their defaults are usable while the union is
// declared; `ClientEvent::Alert` names the same type.
namespace event {

// Within this struct the plain name Message means the event itself, so the chat message has to be
// written with its full ::zolt_client:: path. Dropping the path would make the struct refer to
// itself.
struct Message {
  std::string conversation;
  // On the heap: a message is most of an event's size, and event lists are moved along the way.
  jsonrec::Indirect<::zolt_client::Message> message;
  friend bool operator==(const Message&, const Message&) = default;
  static constexpr auto json_table() {
    using jsonrec::field;
    // The record name is typed by hand here and in the other written-out structs, while the macros
    // build it from the struct's name. Renaming such a struct means changing the string as well.
    return jsonrec::record<Message>("ClientEvent::Message", field("conversation", &Message::conversation),
                                    field("message", &Message::message))
        .as_variant();
  }
};
// The second argument serves as both the member name and the JSON key: this makes a struct with
// one string `conversation`, written under "conversation". Changing the argument therefore changes
// what the page reads.
ZOLT_EVENT_TEXT(Conversation, conversation);
// Written out because its list is called `members`; ZOLT_EVENT_IDS would fix the key as "ids".
struct Members {
  std::string conversation;
  std::vector<std::string> members;  // user ids
  friend bool operator==(const Members&, const Members&) = default;
  static constexpr auto json_table() {
    using jsonrec::field;
    return jsonrec::record<Members>("ClientEvent::Members", field("conversation", &Members::conversation),
                                    field("members", &Members::members))
        .as_variant();
  }
};
// Same shape as Conversation, yet a separate type, so only the kind tells a reader which of the
// two happened.
ZOLT_EVENT_TEXT(Removed, conversation);
// A warning for the user; `conversation` and `account` are null when it concerns none.
struct Alert {
  std::optional<std::string> conversation;
  std::optional<std::string> account;
  std::string detail;
  // What kind of alert it is, for a reader that acts on one kind: "unauthorised" for a change
  // someone tried without the right to make it; none for the others.
  std::optional<std::string> code = std::nullopt;
  friend bool operator==(const Alert&, const Alert&) = default;
  static constexpr auto json_table() {
    using jsonrec::field;
    // No field has skip_if_absent, unlike many optional fields of the payload records, so `code`
    // is declared just as `conversation` and `account` are, and an absent value takes the same
    // null form.
    return jsonrec::record<Alert>("ClientEvent::Alert", field("conversation", &Alert::conversation),
                                  field("account", &Alert::account), field("detail", &Alert::detail),
                                  field("code", &Alert::code))
        .as_variant();
  }
};
// Both counts start at 0, so a value built from the device alone reads as 0 of 0. A reader working
// out a share, such as 3 of 12 as a quarter, has to allow for a total of 0.
struct LinkProgress {
  std::string device;
  std::uint64_t done = 0;   // conversations
  std::uint64_t total = 0;  // conversations
  friend bool operator==(const LinkProgress&, const LinkProgress&) = default;
  static constexpr auto json_table() {
    using jsonrec::field;
    using L = LinkProgress;
    return jsonrec::record<L>("ClientEvent::LinkProgress", field("device", &L::device),
                              field("done", &L::done), field("total", &L::total))
        .as_variant();
  }
};
// Keyed by `device` as LinkProgress is, so a reader can match the two by that string.
ZOLT_EVENT_TEXT(LinkDone, device);
// Holds a whole CallRecord, nested under "call". This is not payload::Call, which carries a Signal
// between devices.
struct Call {
  CallRecord call;
  friend bool operator==(const Call&, const Call&) = default;
  static constexpr auto json_table() {
    return jsonrec::record<Call>("ClientEvent::Call", jsonrec::field("call", &Call::call)).as_variant();
  }
};
// Unlike payload::Reaction it carries no emoji and no time: it says where something changed, and
// the new state has to be read elsewhere.
ZOLT_EVENT_ID(Reaction);
// The receipt's kind is not included, so delivery and reading cannot be told apart from this event
// alone.
ZOLT_EVENT_IDS(Receipt);
ZOLT_EVENT_IDS(Expired);
// Only the conversation is named; the timer's new value is not carried.
ZOLT_EVENT_TEXT(Settings, conversation);
ZOLT_EVENT_TEXT(Profile, account);
ZOLT_EVENT_EMPTY(Saved);
// `loud` is false unless set. `reason` is a plain string that nothing here checks, so a misspelt
// value would reach the page as it is.
struct Notify {
  std::string conversation;
  std::string id;
  bool loud = false;
  std::string reason;  // "message", "mention", "keyword", "person" or "request"
  friend bool operator==(const Notify&, const Notify&) = default;
  static constexpr auto json_table() {
    using jsonrec::field;
    using N = Notify;
    return jsonrec::record<N>("ClientEvent::Notify", field("conversation", &N::conversation),
                              field("id", &N::id), field("loud", &N::loud), field("reason", &N::reason))
        .as_variant();
  }
};
ZOLT_EVENT_EMPTY(Workspace);
ZOLT_EVENT_TEXT(Pins, conversation);
// An answer to the request of message `id`; `accepted` false when it did not become the answer.
struct Answer {
  std::string conversation;
  std::string id;
  TaskAnswer answer;
  // Starts as false, so code that builds an Answer has to set it for an answer that was taken.
  bool accepted = false;
  friend bool operator==(const Answer&, const Answer&) = default;
  static constexpr auto json_table() {
    using jsonrec::field;
    using A = Answer;
    return jsonrec::record<A>("ClientEvent::Answer", field("conversation", &A::conversation),
                              field("id", &A::id), field("answer", &A::answer),
                              field("accepted", &A::accepted))
        .as_variant();
  }
};
// Keyed by `team`, where most of its neighbours use `conversation`.
ZOLT_EVENT_TEXT(Team, team);
ZOLT_EVENT_TEXT(TaskTree, conversation);
// The new text is not included, only which entry changed.
ZOLT_EVENT_ID(Edited);
// Here `id` is the reminder's own and the message's id is in `message`, whereas in Answer `id` is
// the message's. Swapping the two still compiles, as both are strings.
struct Reminder {
  std::string conversation;
  std::string message;  // id of the message the reminder points to
  std::string id;       // the reminder's id
  friend bool operator==(const Reminder&, const Reminder&) = default;
  static constexpr auto json_table() {
    using jsonrec::field;
    using R = Reminder;
    return jsonrec::record<R>("ClientEvent::Reminder", field("conversation", &R::conversation),
                              field("message", &R::message), field("id", &R::id))
        .as_variant();
  }
};
ZOLT_EVENT_EMPTY(Later);
ZOLT_EVENT_TEXT(Bookmarks, conversation);

}  // namespace event

// A new kind needs its struct in `event`, an alias here and an entry in Value. Kinds of equal
// shape are still distinct types, so looking up an alternative by type stays unambiguous.
struct ClientEvent {
  using Message = event::Message;
  using Members = event::Members;
  using Alert = event::Alert;
  using LinkProgress = event::LinkProgress;
  using Call = event::Call;
  using Notify = event::Notify;
  using Answer = event::Answer;
  using Reminder = event::Reminder;
  using Conversation = event::Conversation;
  using Removed = event::Removed;
  using LinkDone = event::LinkDone;
  using Reaction = event::Reaction;
  using Receipt = event::Receipt;
  using Expired = event::Expired;
  using Settings = event::Settings;
  using Profile = event::Profile;
  using Saved = event::Saved;
  using Workspace = event::Workspace;
  using Pins = event::Pins;
  using Team = event::Team;
  using TaskTree = event::TaskTree;
  using Edited = event::Edited;
  using Later = event::Later;
  using Bookmarks = event::Bookmarks;

  using Value = std::variant<Message, Conversation, Members, Removed, Alert, LinkProgress, LinkDone, Call,
                             Reaction, Receipt, Expired, Settings, Profile, Saved, Notify, Workspace, Pins,
                             Answer, Team, TaskTree, Edited, Reminder, Later, Bookmarks>;
  Value value;

  // The constructor from Value is not explicit, so a Value converts by itself. Going from an
  // alternative takes two conversions, to Value and then to ClientEvent, and the language allows
  // only one implicitly, hence the braces in the example below.
  ZOLT_VALUE_MEMBERS(ClientEvent)
  ClientEvent(Value v);  // from any alternative, as in `ClientEvent{ClientEvent::...{...}}`
  friend bool operator==(const ClientEvent&, const ClientEvent&);

  // The return type is deduced, so code that calls this has to come after its definition in the
  // translation unit.
  static constexpr auto json_table();
  JSONREC_RECORD(ClientEvent)
};

#undef ZOLT_EVENT_TEXT
#undef ZOLT_EVENT_ID
#undef ZOLT_EVENT_IDS
#undef ZOLT_EVENT_EMPTY

// A list of events as the JSON array the page receives on "zolt://events".
std::string events_json(const std::vector<ClientEvent>& events);

}  // namespace zolt_client::inline records
