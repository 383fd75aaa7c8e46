#include "zolt_client/messaging/dispatch.hpp"

#include <algorithm>
#include <jsonrec/generic.hpp>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>
#include <variant>

#include "membership.hpp"
#include "receive_target.hpp"
#include "resent.hpp"
#include "zolt_client/attachments/checks.hpp"
#include "zolt_client/base/client_record.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_client/calls/notices.hpp"
#include "zolt_client/calls/signals.hpp"
#include "zolt_client/messaging/forget.hpp"
#include "zolt_client/records/payload/earlier.hpp"
#include "zolt_client/records/payload/payload.hpp"
#include "zolt_client/send/keys.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/governance.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state/own_sync.hpp"
#include "zolt_client/state/received.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/state_ops/changes.hpp"
#include "zolt_client/state_ops/incoming.hpp"
#include "zolt_client/state_ops/keeping.hpp"
#include "zolt_client/state_ops/marks.hpp"
#include "zolt_client/state_ops/posting.hpp"
#include "zolt_client/state_ops/shared_lists.hpp"
#include "zolt_client/team/access.hpp"
#include "zolt_client/team/directory.hpp"
#include "zolt_client/team/join_requests.hpp"
#include "zolt_client/team/log_exchange.hpp"
#include "zolt_client/team/meta.hpp"
#include "zolt_client/team/prefs_checks.hpp"
#include "zolt_client/team/team_people.hpp"
#include "zolt_client/team/tree.hpp"
#include "zolt_proto/encoding.hpp"
#include "zolt_proto/identity.hpp"

namespace zolt_client::inline messaging {
namespace {

// Task trees above this size are dropped unread.
constexpr std::size_t kMaxTaskTreeBytes = 262'144;

// One payload held back, kept in the engine's store so it is saved with the state.
struct Held {
  std::string conversation;
  std::string device;   // stored under "sender"
  std::string payload;  // standard padded base64 of the plaintext

  static constexpr auto json_table() {
    using jsonrec::field;
    return jsonrec::record<Held>("Held", field("conversation", &Held::conversation),
                                 field("sender", &Held::device), field("payload", &Held::payload));
  }
};

// Keyed by the account.
constexpr ClientRecord<std::vector<Held>> kHeldRecord("held/", kReceiveTarget, "held messages");

std::vector<Held> load_held(const State& state, std::string_view account) {
  return kHeldRecord.read_or_empty(state.mls.get(), account);
}

void store_held(State& state, std::string_view account, const std::vector<Held>& list) {
  kHeldRecord.write(state.mls.get(), list, account);
}

void hold(State& state, std::string_view account, std::string_view conversation, std::string_view device,
          crypto::ByteView plaintext) {
  auto list = load_held(state, account);
  list.push_back({std::string(conversation), std::string(device), zolt_proto::b64_encode(plaintext)});
  if (list.size() > kMaxHeld) {
    log::warn(kReceiveTarget, "too many held messages of " + std::string(account) + "; dropping the oldest");
    list.erase(list.begin(), list.end() - kMaxHeld);
  }
  store_held(state, account, list);
}

// The accounts whose held payloads are being released, by the state they are held in. The
// release lets the lock go at its network waits: what the account sends meanwhile is held behind
// the payloads being released, and a second release leaves them to the first, so each is applied
// once and in the order it came.
struct Releasing {
  std::mutex m;
  std::set<std::pair<const State*, std::string>, std::less<>> accounts;
};

Releasing& releasing() {
  static Releasing r;
  return r;
}

bool being_released(const State& state, std::string_view account) {
  Releasing& r = releasing();
  std::lock_guard l(r.m);
  return r.accounts.contains(std::pair<const State*, std::string>(&state, account));
}

// Marks the account's release for its length; `taken()` is false when another was under way.
class ReleaseMark {
 public:
  ReleaseMark(const State& state, std::string_view account) : key_(&state, std::string(account)) {
    Releasing& r = releasing();
    std::lock_guard l(r.m);
    taken_ = r.accounts.insert(key_).second;
  }
  ~ReleaseMark() {
    if (!taken_) return;
    Releasing& r = releasing();
    std::lock_guard l(r.m);
    r.accounts.erase(key_);
  }
  ReleaseMark(const ReleaseMark&) = delete;
  ReleaseMark& operator=(const ReleaseMark&) = delete;
  bool taken() const { return taken_; }

 private:
  std::pair<const State*, std::string> key_;
  bool taken_ = false;
};

// A change of the account's keys the person has neither accepted nor refused holds back what the
// account sends.
bool contact_key_changed(const State& state, const std::string& account) {
  auto it = state.contacts.find(account);
  return it != state.contacts.end() && unrefused_key_change(state, it->second);
}

// The sending device speaks with a key the person refused for it.
bool refused_sender(const State& state, const MlsConversation& group, const std::string& device) {
  const auto member = group.member_key(device);
  return member && key_refused(state, device, zolt_proto::b64_encode(member->signature_key));
}

// Whether the sending leaf's key is its device's pinned key, checking it against the home when
// it is not pinned yet. The error says why not.
std::expected<void, Error> sender_checked(State& state, const net::Client& api, const MlsConversation& group,
                                          const std::string& device) {
  if (const auto member = group.member_key(device)) return check_member_key(state, api, *member);
  return std::unexpected(Error::security(device + " is not a member of this conversation"));
}

ClientEvent hidden_alert(std::string_view conversation, const std::string& account, std::string detail) {
  return {ClientEvent::Alert{std::string(conversation), account, std::move(detail)}};
}

using Events = std::expected<std::vector<ClientEvent>, Error>;

// One line for every payload kind: a kind without its own line does not compile, so a new kind
// cannot be dropped unnoticed.
struct Route {
  Received in;
  const net::Client& api;
  MlsConversation& group;
  std::size_t plaintext_size;

  // A post the conversation's rules do not allow the sender is reported, not applied.
  Events operator()(payload::Text& p) {
    if (!sender_may_post(in.state, in.conversation, in.account)) {
      const auto governed = state::team_of_conversation(in.state, in.conversation);
      return state_ops::report_unauthorised(in.state, governed.team, in.conversation, in.account,
                                            "posting in an announcement channel");
    }
    return apply_text(in, std::move(p));
  }

  Events operator()(payload::Reaction& p) {
    return apply_reaction_payload(in, p.id, std::move(p.emoji), p.ts);
  }

  Events operator()(payload::Receipt& p) { return apply_receipt(in, p.kind, p.ids, p.ts); }

  Events operator()(payload::Settings& p) { return apply_timer(in, p.ttl, p.ts); }

  Events operator()(payload::Pin& p) { return apply_pin(in, p.id, p.on, p.ts); }

  Events operator()(payload::MsgEdit& p) { return apply_edit(in, p.id, p.body, p.ts); }

  Events operator()(payload::MsgDelete& p) { return apply_delete(in, p.id); }

  Events operator()(payload::TaskReply& p) { return apply_task_reply(in, p.id, p.key, p.note, p.ts); }

  Events operator()(payload::Profile& p) { return apply_profile(in, p.avatar, p.ts); }

  Events operator()(payload::Bookmarks& p) { return state_ops::apply_bookmarks(in, p.items); }

  Events operator()(payload::Leave&) { return receive_leave(in, api, group); }

  Events operator()(payload::Recovery& p) {
    auto conv = in.state.conversations.find(std::string(in.conversation));
    if (conv != in.state.conversations.end() && p.key()) conv->second.recovery[in.account] = p.pk;
    return std::vector<ClientEvent>{};
  }

  // Reached only after the sending leaf's key checked out against its device's pin.
  Events operator()(payload::OwnSync& p) {
    OwnSyncServices services;
    services.normalize_attachment = [](const Attachment& a) { return attachments::normalize_now(a); };
    // The saved copy's file goes with the entry, as on the device that unsaved it.
    services.unsave_message = [](State& s, std::string_view message) { return unsave_message(s, message); };
    services.leave = [this](State& s, std::string_view left) {
      return leave_for_own_device(s, api, left, left == in.conversation ? &group : nullptr);
    };
    services.import_workspace_prefs = team::workspace_mode::import_prefs;
    return apply_own_sync(in.state, in.conversation, OwnSyncSender{in.account, true}, p.what, p.data,
                          services);
  }

  // The workspace payloads wait on the network without the lock: a join adds its asker in the
  // channel's turn when free (else a later round's job does), a request's forward and a decision's
  // answer go into their conversations after this item (`send_kept_asks`).
  Events operator()(payload::TeamJoin& p) { return receive_team_join(in, api, group, p); }

  Events operator()(payload::TeamAsk& p) { return receive_team_ask(in, p); }

  Events operator()(payload::TeamAskDone& p) { return receive_team_ask_done(in, p); }

  Events operator()(payload::TeamAskFwd& p) {
    return team::team_asks::receive_forward(in, p.account, p.note, p.ts);
  }

  Events operator()(payload::TeamAskReply& p) {
    return team::team_asks::receive_reply(in, p.team, p.name, p.approved);
  }

  // The log's records wait on the network without the lock (the homes' keys asked for first);
  // what they hold is read again after each wait.
  Events operator()(payload::TeamLog& p) { return team::log_flows::receive(in, api, p.recs, p.want); }

  Events operator()(payload::TaskTree& p) {
    if (plaintext_size > kMaxTaskTreeBytes) return std::vector<ClientEvent>{};
    return team::tree::apply_task_tree(in, p.ts, p.host, p.tasks.tasks);
  }

  Events operator()(payload::Meta& p) { return team::workspace_mode::apply_meta(in, p); }

  Events operator()(payload::TeamDir& p) { return team::apply_directory(in, p.channels, p.added, p.removed); }

  // A profile that is not of the expected shape is dropped without an error.
  Events operator()(payload::TeamProfile& p) {
    auto profile = jsonrec::from_value<MemberProfile>(p.profile);
    if (!profile) return std::vector<ClientEvent>{};
    return team::team_people::apply_profile(in, *profile, p.ts);
  }

  Events operator()(payload::Presence& p) { return team::team_people::apply_presence(in, p.state, p.ts); }

  // Call signals and recording notices move this device's calls table; what a signal asks this
  // device to post (a busy answer, a recording's stop notice) goes into this conversation, in the
  // turn its item holds, without the lock (the table's entries are copied out before it, and read
  // again after). Beside a sender at work there, it is kept and posted in the conversation's turn
  // once it is free (`send_kept_asks`).
  Events operator()(payload::Call& p) {
    ConversationTurn turn(in.state, std::string(in.conversation));
    std::vector<Payload> later;
    auto events = calls::handle_signal(in.state, api, in.conversation, group, in.device, p.s,
                                       turn.take_if_free() ? nullptr : &later);
    for (const auto& post : later) keep_post(in.state, std::string(in.conversation), post);
    return events;
  }
  Events operator()(payload::CallRec& p) {
    return calls::apply_recording_notice(in.state, in.conversation, group, in.device, p.call, p.on);
  }

  // Any other kind: the build stops here until the kind has its own line above.
  template <class P>
  Events operator()(P&) {
    static_assert(sizeof(P) == 0, "a payload kind without its own line in Route");
    return std::vector<ClientEvent>{};
  }
};

std::vector<ClientEvent> release(State& state, const net::Client& api, std::string_view account,
                                 bool wait_turns);

Events dispatch(const std::string& device, State& state, const net::Client& api,
                std::string_view conversation_id, MlsConversation& group, crypto::ByteView plaintext,
                bool release_first) {
  auto user = zolt_proto::user_id_of(device);
  if (!user) return std::unexpected(Error::from_proto(user.error()));
  const std::string account = std::move(*user);
  if (plaintext.size() > max_plaintext_bytes) {
    log::warn(kReceiveTarget, "conversation " + std::string(conversation_id) + ": dropped a message of " +
                                  std::to_string(plaintext.size()) + " bytes from " + device);
    return std::vector<ClientEvent>{};
  }

  auto read = Payload::from_json(plaintext);
  if (!read) {
    auto value = nlohmann::json::parse(plaintext.begin(), plaintext.end(), nullptr, false);
    if (!value.is_discarded() && value.is_object() && value.contains("t") && value["t"].is_string())
      return std::vector<ClientEvent>{};
    return std::unexpected(Error::protocol("unknown message format"));
  }
  Payload payload = std::move(*read);
  const bool is_text = std::holds_alternative<Payload::Text>(payload.value);
  // Past a bound of what is stored of it: dropped before it is held, applied or stored.
  if (const auto over = out_of_bounds(payload)) {
    log::warn(kReceiveTarget, "conversation " + std::string(conversation_id) + ": dropped a " +
                                  std::string(payload.tag()) + " payload of " + device + ": its " +
                                  std::string(*over) + " is past its bound");
    return std::vector<ClientEvent>{};
  }

  // From someone a workspace bans or no longer holds, in one of its groups: dropped unread (their
  // leave aside), so a removal still being carried out lets nobody post, change or decide there.
  if (!std::holds_alternative<Payload::Leave>(payload.value))
    if (auto why = team::refused_by_workspace(state, conversation_id, account)) {
      log::warn(kReceiveTarget, "conversation " + std::string(conversation_id) + ": refused a message of " +
                                    device + ", " + *why);
      return std::vector<ClientEvent>{};
    }
  // Refused: dropped unread, and not held for a later acceptance.
  if (refused_sender(state, group, device)) {
    log::debug(kReceiveTarget, "conversation " + std::string(conversation_id) + ": dropped a message of " +
                                   device + " under its refused key");
    return std::vector<ClientEvent>{};
  }
  // Behind the account's payloads being released now: they go first.
  if (release_first && being_released(state, account)) {
    hold(state, account, conversation_id, device, plaintext);
    return std::vector<ClientEvent>{};
  }
  // The earlier sends it stands for, whatever it is: a late copy of one that can no longer be
  // opened is no loss. Noted before it may be held back: its content is not lost either.
  note_resent(state, conversation_id, device, payload::earlier_sends(plaintext));
  // Held back while the contact's keys changed, or while the sending device does not check out.
  std::optional<std::string> hidden;
  if (contact_key_changed(state, account)) {
    hidden = "message from " + account + " hidden: their keys changed; compare safety numbers";
  } else {
    // The check sends nothing into the group and reads its members once, before the wait.
    bool released = false;
    const auto checked =
        beside_a_sender(state, released, [&] { return sender_checked(state, api, group, device); });
    // A sender let in meanwhile may have changed the group: what follows acts on it as it is now.
    if (released)
      if (auto again = group.reload(); !again)
        return std::unexpected(Error::from_core_text(std::move(again.error())));
    if (!checked) {
      if (checked.error().kind() == Error::Kind::KeyChanged)
        hidden = "message from " + account + " hidden: their keys changed; compare safety numbers";
      else
        hidden = "message from " + account + " hidden: " + checked.error().to_string();
    }
  }
  if (hidden) {
    hold(state, account, conversation_id, device, plaintext);
    std::vector<ClientEvent> events;
    if (is_text) events.push_back(hidden_alert(conversation_id, account, std::move(*hidden)));
    return events;
  }

  // What was held back from this account goes first, so the order of its payloads is kept.
  std::vector<ClientEvent> events;
  if (release_first && held_count(state, account) > 0) events = release(state, api, account, false);

  Route route{{state, conversation_id, device, account}, api, group, plaintext.size()};
  auto applied = std::visit(route, payload.value);
  if (!applied) return applied;
  if (events.empty()) return applied;
  events.insert(events.end(), std::make_move_iterator(applied->begin()),
                std::make_move_iterator(applied->end()));
  return events;
}

}  // namespace

std::expected<std::vector<ClientEvent>, Error> dispatch_message(std::string device, State& state,
                                                                const net::Client& api,
                                                                std::string_view conversation_id,
                                                                MlsConversation& group,
                                                                crypto::ByteView plaintext) {
  return dispatch(device, state, api, conversation_id, group, plaintext, true);
}

std::size_t held_count(const State& state, std::string_view account) {
  if (!kHeldRecord.stored(state.mls.get(), account)) return 0;
  return load_held(state, account).size();
}

namespace {

std::vector<ClientEvent> release(State& state, const net::Client& api, std::string_view account,
                                 bool wait_turns) {
  ReleaseMark mark(state, account);
  if (!mark.taken()) return {};
  // What came while the lock was let go is held behind: taken in further passes until a pass
  // finds only what it applied once already and held again.
  std::set<std::tuple<std::string, std::string, std::string>> tried;
  std::vector<ClientEvent> events;
  for (;;) {
    std::vector<Held> list = load_held(state, account);
    if (std::all_of(list.begin(), list.end(), [&](const Held& h) {
          return tried.contains({h.conversation, h.device, h.payload});
        }))
      break;
    store_held(state, account, {});
    for (auto& item : list) {
      tried.insert({item.conversation, item.device, item.payload});
      auto bytes = zolt_proto::b64_decode(item.payload);
      if (!bytes) continue;
      if (!state.conversations.contains(item.conversation)) continue;
      // In the conversation's turn, as the round applies what arrives. The round's release does
      // not wait for another conversation's sender (it holds a turn of its own): it goes on as
      // before there were turns.
      ConversationTurn turn(state, item.conversation);
      if (wait_turns)
        turn.wait();
      else
        turn.take_if_free();
      auto group = load_group(state, item.conversation);
      if (!group) continue;
      auto applied = dispatch(item.device, state, api, item.conversation, **group, *bytes, false);
      if (!applied) {
        log::warn(kReceiveTarget, "conversation " + item.conversation + ": " + applied.error().to_string());
        continue;
      }
      events.insert(events.end(), std::make_move_iterator(applied->begin()),
                    std::make_move_iterator(applied->end()));
    }
  }
  return events;
}

}  // namespace

std::vector<ClientEvent> release_held(State& state, const net::Client& api, std::string_view account) {
  return release(state, api, account, true);
}

void drop_held(State& state, std::string_view account) {
  store_held(state, account, {});
}

}  // namespace zolt_client::inline messaging
