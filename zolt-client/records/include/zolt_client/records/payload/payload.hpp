// The end-to-end payload: everything one device says to the other members of a conversation,
// as one JSON object whose "t" names the variant and whose "v" (first after "t") is the version.
#pragma once

#include <cstddef>
#include <cstdint>
#include <jsonrec/generic.hpp>
#include <jsonrec/jsonrec.hpp>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "zolt_client/base/value.hpp"
#include "zolt_client/records/message/attachment.hpp"
#include "zolt_client/records/message/conv_kind.hpp"
#include "zolt_client/records/message/reply.hpp"
#include "zolt_client/records/message/task.hpp"
#include "zolt_client/records/payload/calls.hpp"
#include "zolt_client/records/payload/presence.hpp"
#include "zolt_client/records/payload/tree_task.hpp"

namespace zolt_client::inline records {

// The variants, each a record whose "v" comes first. Outside `Payload` so that their defaults
// are usable while the union is declared; `Payload::Text` names the same type.
namespace payload {

// Every writer writes version 1; readers take any 0..255 and do not judge it.
inline constexpr std::uint8_t version = 1;

// An earlier send of the same message by the same device: the epoch and the generation of the
// sender's ratchet it was encrypted with. A resend names the sends it stands for, so a receiver
// that cannot open one of them when it arrives late knows its content arrived (payload/earlier.hpp).
struct SentAs {
  std::uint64_t e = 0;
  std::uint32_t g = 0;

  // A resend names at most this many (about a week of the outbox's tries); a reader takes no more.
  static constexpr std::size_t max_named = 1000;

  friend bool operator==(const SentAs&, const SentAs&) = default;
  static constexpr auto json_table() {
    using jsonrec::field;
    return jsonrec::record<SentAs>("SentAs", field("e", &SentAs::e), field("g", &SentAs::g));
  }
};

// A chat message. Malformed `thread`, `mentions`, `request` or `was` lose that field only.
struct Text {
  std::uint8_t v = version;
  std::string id;  // 16 lower-case hex digits
  std::uint64_t ts = 0;
  std::string body;
  std::optional<std::uint64_t> ttl;  // seconds
  std::optional<ReplyRef> reply;
  std::optional<Attachment> att;
  std::optional<bool> fwd;  // writers set only true
  std::optional<std::string> thread;
  std::vector<std::string> mentions;  // user ids, or "*" for everybody
  std::optional<TaskRequest> request;
  std::vector<SentAs> was;  // the earlier sends this one stands for, oldest first

  friend bool operator==(const Text&, const Text&) = default;
  static constexpr auto json_table() {
    using jsonrec::field;
    using T = Text;
    return jsonrec::record<T>("Payload::Text", field("v", &T::v), field("id", &T::id), field("ts", &T::ts),
                              field("body", &T::body), field("ttl", &T::ttl).or_default().skip_if_absent(),
                              field("reply", &T::reply).or_default().skip_if_absent(),
                              field("att", &T::att).or_default().skip_if_absent(),
                              field("fwd", &T::fwd).or_default().skip_if_absent(),
                              field("thread", &T::thread).lenient().skip_if_absent(),
                              field("mentions", &T::mentions).lenient().skip_if_empty(),
                              field("request", &T::request).lenient().skip_if_absent(),
                              field("was", &T::was).lenient().skip_if_empty())
        .as_variant();
  }
};

// The conversation's details. Every key but `title` is lenient: a value of the wrong kind
// reads as absent (an empty `set`).
struct Meta {
  std::uint8_t v = version;
  std::string title;
  std::optional<ConvKind> kind;
  std::optional<std::string> topic;
  std::optional<bool> archived;
  std::optional<std::uint64_t> ts;
  std::vector<std::string> set;  // the details this payload sets
  std::optional<std::string> team;
  std::optional<bool> public_;

  static constexpr std::size_t title_chars = 80;
  static constexpr std::size_t topic_chars = 250;

  friend bool operator==(const Meta&, const Meta&) = default;
  static constexpr auto json_table() {
    using jsonrec::field;
    using M = Meta;
    return jsonrec::record<M>("Payload::Meta", field("v", &M::v), field("title", &M::title),
                              field("kind", &M::kind).lenient().skip_if_absent(),
                              field("topic", &M::topic).lenient().skip_if_absent(),
                              field("archived", &M::archived).lenient().skip_if_absent(),
                              field("ts", &M::ts).lenient().skip_if_absent(),
                              field("set", &M::set).lenient().skip_if_empty(),
                              field("team", &M::team).lenient().skip_if_absent(),
                              field("public", &M::public_).lenient().skip_if_absent())
        .as_variant();
  }

  // Whether the payload sets `detail`; an empty `set` stands for title, kind, topic and
  // archived (never team or public).
  bool sets(std::string_view detail) const;
  // The title a receiver applies: control characters removed, the first 80 characters of
  // the rest; none when that is empty or only white space.
  std::optional<std::string> clean_title() const;
  // A topic a receiver applies: at most 250 characters, no control character.
  bool topic_usable() const;
  // A team a receiver applies: empty, or 32 lower-case hex digits.
  bool team_usable() const;
};

struct Leave {
  std::uint8_t v = version;

  friend bool operator==(const Leave&, const Leave&) = default;
  static constexpr auto json_table() {
    return jsonrec::record<Leave>("Payload::Leave", jsonrec::field("v", &Leave::v)).as_variant();
  }
};

// The sender account's recovery public key.
struct Recovery {
  std::uint8_t v = version;
  std::string pk;  // 32 bytes, standard padded base64

  friend bool operator==(const Recovery&, const Recovery&) = default;
  static constexpr auto json_table() {
    using jsonrec::field;
    return jsonrec::record<Recovery>("Payload::Recovery", field("v", &Recovery::v),
                                     field("pk", &Recovery::pk))
        .as_variant();
  }

  // The key, when `pk` decodes to exactly 32 bytes.
  std::optional<std::vector<std::uint8_t>> key() const;
};

struct Call {
  std::uint8_t v = version;
  Signal s;

  friend bool operator==(const Call&, const Call&) = default;
  static constexpr auto json_table() {
    using jsonrec::field;
    return jsonrec::record<Call>("Payload::Call", field("v", &Call::v), field("s", &Call::s)).as_variant();
  }
};

// A device starts (`on`) or stops recording a call.
struct CallRec {
  std::uint8_t v = version;
  std::string call;
  bool on = false;
  std::uint64_t ts = 0;

  friend bool operator==(const CallRec&, const CallRec&) = default;
  static constexpr auto json_table() {
    using jsonrec::field;
    using C = CallRec;
    return jsonrec::record<C>("Payload::CallRec", field("v", &C::v), field("call", &C::call),
                              field("on", &C::on), field("ts", &C::ts))
        .as_variant();
  }
};

// The sender's reaction to a message; no emoji takes it back.
struct Reaction {
  std::uint8_t v = version;
  std::string id;
  std::optional<std::string> emoji;
  std::uint64_t ts = 0;

  friend bool operator==(const Reaction&, const Reaction&) = default;
  static constexpr auto json_table() {
    using jsonrec::field;
    using R = Reaction;
    return jsonrec::record<R>("Payload::Reaction", field("v", &R::v), field("id", &R::id),
                              field("emoji", &R::emoji).or_default(), field("ts", &R::ts))
        .as_variant();
  }

  // False for an emoji receivers ignore (a take-back is fine).
  bool emoji_usable() const;
};

// Delivery ("d") or read ("r") receipts.
struct Receipt {
  std::uint8_t v = version;
  std::string kind;
  std::vector<std::string> ids;
  std::uint64_t ts = 0;

  static constexpr std::size_t max_ids_sent = 200;
  static constexpr std::size_t max_ids_read = 400;

  friend bool operator==(const Receipt&, const Receipt&) = default;
  static constexpr auto json_table() {
    using jsonrec::field;
    using R = Receipt;
    return jsonrec::record<R>("Payload::Receipt", field("v", &R::v), field("kind", &R::kind),
                              field("ids", &R::ids), field("ts", &R::ts))
        .as_variant();
  }

  // A receipt receivers act on: kind "d" or "r", at most 400 ids.
  bool usable() const;
};

// The disappearing-message timer.
struct Settings {
  std::uint8_t v = version;
  std::optional<std::uint64_t> ttl;  // seconds; none is off
  std::uint64_t ts = 0;

  static constexpr std::uint64_t max_ttl = 31'536'000;  // one year

  friend bool operator==(const Settings&, const Settings&) = default;
  static constexpr auto json_table() {
    using jsonrec::field;
    using S = Settings;
    return jsonrec::record<S>("Payload::Settings", field("v", &S::v), field("ttl", &S::ttl).or_default(),
                              field("ts", &S::ts))
        .as_variant();
  }

  // The timer a receiver applies: 0 and anything above a year are off.
  std::optional<std::uint64_t> timer() const;
};

// The sender account's avatar; none: it was removed.
struct Profile {
  std::uint8_t v = version;
  std::optional<std::string> avatar;  // standard padded base64
  std::uint64_t ts = 0;

  static constexpr std::size_t max_avatar_bytes = 49'152;

  friend bool operator==(const Profile&, const Profile&) = default;
  static constexpr auto json_table() {
    using jsonrec::field;
    using P = Profile;
    return jsonrec::record<P>("Payload::Profile", field("v", &P::v), field("avatar", &P::avatar).or_default(),
                              field("ts", &P::ts))
        .as_variant();
  }

  // A removal, or a JPEG, PNG or WebP file of at most 49,152 bytes.
  bool avatar_usable() const;
};

// Account data kept in step among the account's own devices; `data` as `what` gives it.
struct OwnSync {
  std::uint8_t v = version;
  std::string what;
  nlohmann::json data;  // null is a value
  std::uint64_t ts = 0;

  friend bool operator==(const OwnSync&, const OwnSync&) = default;
  static constexpr auto json_table() {
    using jsonrec::field;
    using O = OwnSync;
    return jsonrec::record<O>("Payload::OwnSync", field("v", &O::v), field("what", &O::what),
                              field("data", &O::data), field("ts", &O::ts))
        .as_variant();
  }
};

struct Pin {
  std::uint8_t v = version;
  std::string id;
  bool on = false;
  std::uint64_t ts = 0;

  static constexpr std::size_t max_pinned = 100;

  friend bool operator==(const Pin&, const Pin&) = default;
  static constexpr auto json_table() {
    using jsonrec::field;
    using P = Pin;
    return jsonrec::record<P>("Payload::Pin", field("v", &P::v), field("id", &P::id), field("on", &P::on),
                              field("ts", &P::ts))
        .as_variant();
  }
};

// An answer to the task request carried by message `id`.
struct TaskReply {
  std::uint8_t v = version;
  std::string id;
  std::string key;
  std::optional<std::string> note;
  std::uint64_t ts = 0;

  friend bool operator==(const TaskReply&, const TaskReply&) = default;
  static constexpr auto json_table() {
    using jsonrec::field;
    using R = TaskReply;
    return jsonrec::record<R>("Payload::TaskReply", field("v", &R::v), field("id", &R::id),
                              field("key", &R::key), field("note", &R::note).or_default(),
                              field("ts", &R::ts))
        .as_variant();
  }
};

// A workspace's public channels (DirEntry values, read one by one by the receiver).
struct TeamDir {
  std::uint8_t v = version;
  std::uint64_t ts = 0;
  std::vector<nlohmann::json> channels;
  std::vector<std::string> added;
  std::vector<std::string> removed;

  static constexpr std::size_t max_channels = 500;

  friend bool operator==(const TeamDir&, const TeamDir&) = default;
  static constexpr auto json_table() {
    using jsonrec::field;
    using D = TeamDir;
    return jsonrec::record<D>("Payload::TeamDir", field("v", &D::v), field("ts", &D::ts),
                              field("channels", &D::channels),
                              field("added", &D::added).lenient().skip_if_empty(),
                              field("removed", &D::removed).lenient().skip_if_empty())
        .as_variant();
  }
};

struct TeamJoin {
  std::uint8_t v = version;
  std::string channel;
  std::uint64_t ts = 0;

  friend bool operator==(const TeamJoin&, const TeamJoin&) = default;
  static constexpr auto json_table() {
    using jsonrec::field;
    using J = TeamJoin;
    return jsonrec::record<J>("Payload::TeamJoin", field("v", &J::v), field("channel", &J::channel),
                              field("ts", &J::ts))
        .as_variant();
  }
};

// A task tree published by an automated system.
struct TaskTree {
  std::uint8_t v = version;
  std::uint64_t ts = 0;
  std::string host;
  TreeTaskList tasks;

  friend bool operator==(const TaskTree&, const TaskTree&) = default;
  static constexpr auto json_table() {
    using jsonrec::field;
    using T = TaskTree;
    return jsonrec::record<T>("Payload::TaskTree", field("v", &T::v), field("ts", &T::ts),
                              field("host", &T::host).lenient(), field("tasks", &T::tasks).or_default())
        .as_variant();
  }
};

// Records of the workspace's signed log (SignedRecord values), or with `want` a request.
struct TeamLog {
  std::uint8_t v = version;
  std::vector<nlohmann::json> recs;
  bool want = false;

  static constexpr std::size_t max_recs = 400;

  friend bool operator==(const TeamLog&, const TeamLog&) = default;
  static constexpr auto json_table() {
    using jsonrec::field;
    using L = TeamLog;
    return jsonrec::record<L>("Payload::TeamLog", field("v", &L::v), field("recs", &L::recs),
                              field("want", &L::want).or_default())
        .as_variant();
  }
};

struct MsgEdit {
  std::uint8_t v = version;
  std::string id;
  std::string body;
  std::uint64_t ts = 0;

  static constexpr std::size_t max_body_bytes = 16'384;

  friend bool operator==(const MsgEdit&, const MsgEdit&) = default;
  static constexpr auto json_table() {
    using jsonrec::field;
    using E = MsgEdit;
    return jsonrec::record<E>("Payload::MsgEdit", field("v", &E::v), field("id", &E::id),
                              field("body", &E::body), field("ts", &E::ts))
        .as_variant();
  }

  // A new text receivers apply: not blank, at most 16,384 bytes.
  bool body_usable() const;
};

struct MsgDelete {
  std::uint8_t v = version;
  std::string id;
  std::uint64_t ts = 0;

  friend bool operator==(const MsgDelete&, const MsgDelete&) = default;
  static constexpr auto json_table() {
    using jsonrec::field;
    using D = MsgDelete;
    return jsonrec::record<D>("Payload::MsgDelete", field("v", &D::v), field("id", &D::id),
                              field("ts", &D::ts))
        .as_variant();
  }
};

// The sender's workspace profile, any JSON value: the receiver judges it.
struct TeamProfile {
  std::uint8_t v = version;
  nlohmann::json profile;
  std::uint64_t ts = 0;

  friend bool operator==(const TeamProfile&, const TeamProfile&) = default;
  static constexpr auto json_table() {
    using jsonrec::field;
    using P = TeamProfile;
    return jsonrec::record<P>("Payload::TeamProfile", field("v", &P::v), field("profile", &P::profile),
                              field("ts", &P::ts))
        .as_variant();
  }
};

// The sender's presence; what does not read is offline.
struct Presence {
  std::uint8_t v = version;
  ::zolt_client::Presence state = ::zolt_client::Presence::offline;
  std::uint64_t ts = 0;

  friend bool operator==(const Presence&, const Presence&) = default;
  static constexpr auto json_table() {
    using jsonrec::field;
    using P = Presence;
    return jsonrec::record<P>("Payload::Presence", field("v", &P::v), field("state", &P::state).lenient(),
                              field("ts", &P::ts))
        .as_variant();
  }
};

// A person outside the workspace asks to join it.
struct TeamAsk {
  std::uint8_t v = version;
  std::string team;
  std::string note;
  std::uint64_t ts = 0;

  static constexpr std::size_t max_note_chars = 500;

  friend bool operator==(const TeamAsk&, const TeamAsk&) = default;
  static constexpr auto json_table() {
    using jsonrec::field;
    using A = TeamAsk;
    return jsonrec::record<A>("Payload::TeamAsk", field("v", &A::v), field("team", &A::team),
                              field("note", &A::note).or_default(), field("ts", &A::ts))
        .as_variant();
  }
};

struct TeamAskFwd {
  std::uint8_t v = version;
  std::string account;
  std::string note;
  std::uint64_t ts = 0;

  friend bool operator==(const TeamAskFwd&, const TeamAskFwd&) = default;
  static constexpr auto json_table() {
    using jsonrec::field;
    using A = TeamAskFwd;
    return jsonrec::record<A>("Payload::TeamAskFwd", field("v", &A::v), field("account", &A::account),
                              field("note", &A::note).or_default(), field("ts", &A::ts))
        .as_variant();
  }
};

struct TeamAskDone {
  std::uint8_t v = version;
  std::string account;
  bool approved = false;
  std::uint64_t ts = 0;

  friend bool operator==(const TeamAskDone&, const TeamAskDone&) = default;
  static constexpr auto json_table() {
    using jsonrec::field;
    using A = TeamAskDone;
    return jsonrec::record<A>("Payload::TeamAskDone", field("v", &A::v), field("account", &A::account),
                              field("approved", &A::approved), field("ts", &A::ts))
        .as_variant();
  }
};

struct TeamAskReply {
  std::uint8_t v = version;
  std::string team;
  std::string name;  // the workspace's title as the replying member holds it
  bool approved = false;
  std::uint64_t ts = 0;

  friend bool operator==(const TeamAskReply&, const TeamAskReply&) = default;
  static constexpr auto json_table() {
    using jsonrec::field;
    using A = TeamAskReply;
    return jsonrec::record<A>("Payload::TeamAskReply", field("v", &A::v), field("team", &A::team),
                              field("name", &A::name).or_default(), field("approved", &A::approved),
                              field("ts", &A::ts))
        .as_variant();
  }
};

// The conversation's bookmarks (Bookmark values, read one by one by the receiver).
struct Bookmarks {
  std::uint8_t v = version;
  std::vector<nlohmann::json> items;

  static constexpr std::size_t max_items = 100;

  friend bool operator==(const Bookmarks&, const Bookmarks&) = default;
  static constexpr auto json_table() {
    using jsonrec::field;
    using B = Bookmarks;
    return jsonrec::record<B>("Payload::Bookmarks", field("v", &B::v), field("items", &B::items))
        .as_variant();
  }
};

}  // namespace payload

struct Payload {
  static constexpr std::uint8_t version = payload::version;

  using Text = payload::Text;
  using Meta = payload::Meta;
  using Leave = payload::Leave;
  using Recovery = payload::Recovery;
  using Call = payload::Call;
  using CallRec = payload::CallRec;
  using Reaction = payload::Reaction;
  using Receipt = payload::Receipt;
  using Settings = payload::Settings;
  using Profile = payload::Profile;
  using OwnSync = payload::OwnSync;
  using Pin = payload::Pin;
  using TaskReply = payload::TaskReply;
  using TeamDir = payload::TeamDir;
  using TeamJoin = payload::TeamJoin;
  using TaskTree = payload::TaskTree;
  using TeamLog = payload::TeamLog;
  using MsgEdit = payload::MsgEdit;
  using MsgDelete = payload::MsgDelete;
  using TeamProfile = payload::TeamProfile;
  using Presence = payload::Presence;
  using TeamAsk = payload::TeamAsk;
  using TeamAskFwd = payload::TeamAskFwd;
  using TeamAskDone = payload::TeamAskDone;
  using TeamAskReply = payload::TeamAskReply;
  using Bookmarks = payload::Bookmarks;

  using Value =
      std::variant<Text, Meta, Leave, Recovery, Call, CallRec, Reaction, Receipt, Settings, Profile, OwnSync,
                   Pin, TaskReply, TeamDir, TeamJoin, TaskTree, TeamLog, MsgEdit, MsgDelete, TeamProfile,
                   Presence, TeamAsk, TeamAskFwd, TeamAskDone, TeamAskReply, Bookmarks>;
  Value value;

  ZOLT_VALUE_MEMBERS(Payload)
  Payload(Value v);  // from any alternative, as in `Payload{Payload::...{...}}`
  friend bool operator==(const Payload&, const Payload&);

  static constexpr auto json_table();
  JSONREC_RECORD(Payload)

  // The compact JSON text as bytes; every payload the system posts is written by this.
  std::vector<std::uint8_t> serialize() const;
  // The variant's tag ("text", "meta", ...).
  std::string_view tag() const;
};

// 1 to 64 characters from A-Z, a-z, 0-9, '-' and '_': a message id receivers accept in
// pins, edits and deletions.
bool is_message_ref(std::string_view id);

// What a receiver stores of a payload stays within bounds: the field of `p` past its bound (a
// message id that is not one as messages carry them, an account longer than a user id can be),
// or none. A payload past a bound is dropped before it is held, applied or stored.
inline constexpr std::size_t kMaxAccountBytes = 320;
std::optional<std::string_view> out_of_bounds(const Payload& p);

}  // namespace zolt_client::inline records
