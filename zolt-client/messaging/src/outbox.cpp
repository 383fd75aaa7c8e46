#include "zolt_client/messaging/outbox.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>

#include "zolt_client/attachments/checks.hpp"
#include "zolt_client/attachments/facts.hpp"
#include "zolt_client/attachments/store.hpp"
#include "zolt_client/attachments/upload.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_client/net/reach.hpp"
#include "zolt_client/rich_send/post.hpp"
#include "zolt_client/rich_send/rules.hpp"
#include "zolt_client/rich_send/text.hpp"
#include "zolt_client/state/client.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/state_ops/outbox.hpp"
#include "zolt_client/state_ops/posting.hpp"
#include "zolt_client/team/tree.hpp"

namespace zolt_client::inline messaging::outbox {
namespace {

constexpr log::Target kTarget("messaging");

// An item being sent by this session: its claim, refused while another attempt holds it.
OutboxClaim claim(const state::ClientHandle& session, std::string_view id) {
  return OutboxClaim(session.device_id, id);
}

OutboxItem* find(State& state, std::string_view id) {
  for (auto& item : state.rich.outbox)
    if (item.id == id) return &item;
  return nullptr;
}

// The item's message is stored as this device's own only once its post went out: a device that
// stopped before the outbox was told finds it sent already, and does not send it twice.
std::optional<Message> posted_before(const State& state, const OutboxItem& item) {
  if (const auto m = state.messages.find(item.conversation, item.id); m && m->mine) return *m;
  return std::nullopt;
}

Error busy() {
  return Error::marked(Error::invalid("this message is being sent"), Error::Mark::Busy);
}

// What the person is told of an item the outbox gave up on.
ClientEvent refused_alert(std::string conversation, const Error& why) {
  return {ClientEvent::Alert{std::move(conversation), std::nullopt,
                             "a message could not be sent: " + why.to_string()}};
}

// The outcome as the step that keeps its record (`kept`) leaves it. A message that went out
// counts as sent: a caller told otherwise would send it again and every member would get it
// twice, so that failure is only logged, and the next save writes the outbox without it.
std::expected<Message, Error> recorded(std::expected<Message, Error> outcome,
                                       std::expected<void, Error> kept) {
  if (kept) return outcome;
  if (outcome) {
    log::warn(kTarget, "recording a sent item: " + kept.error().to_string());
    return outcome;
  }
  return std::unexpected(std::move(kept.error()));
}

// Records the outcome of an attempt under the lock: committed there, and written into `later`
// for the caller to write once the lock is given up, before it tells the outcome (`written`).
std::expected<Message, Error> record(State& state, std::string_view id, std::expected<Message, Error> outcome,
                                     std::optional<PendingSave>& later) {
  const OutboxItem* item = find(state, id);
  if (outcome) {
    outbox_remove(state, id);
  } else if (outbox_retries(outcome.error())) {
    outbox_fail(state, id, outcome.error());
    outcome = std::unexpected(Error::queued(outcome.error().to_string()));
  } else if (item && !item->upload) {
    // Refused for good: the text stays with the refusal until the person retries, edits or
    // deletes it; nothing the person wrote disappears.
    outbox_refused(state, id, outcome.error());
  } else {
    // A file refused for good goes (with its sealed file), and the person sees the refusal once
    // where the send was asked for, the bubble's "Not sent" or the worker's alert. Kept, it would
    // wait beside that failure, and a Retry there would send the file twice.
    outbox_remove(state, id);
  }
  return recorded(std::move(outcome), state.commit_into(&later));
}

// The outcome once what `later` holds is on disk, the lock given up.
std::expected<Message, Error> written(std::expected<Message, Error> outcome,
                                      std::optional<PendingSave>& later) {
  return recorded(std::move(outcome), PendingSave::write_kept(later));
}

// With `later`, the commits of the upload and of the sent message are left in it for the caller
// to write (with the record that follows them); without it they are saved under the lock.
std::expected<Message, Error> deliver_held(const state::ClientHandle& session, State& state,
                                           const OutboxItem& item, const attachments::Progress& progress,
                                           std::optional<PendingSave>* later = nullptr);

// Who asks for an attempt: a sender that holds the item's claim already (a file's own send), the
// person's retry, or the worker, which sends only what is still due once its turn has come.
enum class Asker { claimed, retry, worker };

// One attempt at the item, in its conversation's turn; none when it is no longer in the outbox
// (or, for the worker, no longer due). Under the lock, released at every network wait and while
// an earlier sender of the conversation finishes. The item is claimed only once the turn is held:
// an earlier sender of the conversation (a new text sending what waits before it) that finds it
// unclaimed sends it first, in its place, and a claim taken before the turn would let that sender
// pass it by.
std::optional<std::expected<Message, Error>> attempt(const state::ClientHandle& session, std::string_view id,
                                                     const attachments::Progress& progress, Asker asker) {
  std::optional<PendingSave> later;
  std::optional<OutboxClaim> flight;  // held until the outcome is on disk
  auto outcome = [&]() -> std::optional<std::expected<Message, Error>> {
    std::lock_guard lock(session.state->lock);
    State& state = session.state->state;
    ReleaseAtNetwork release(state);
    OutboxItem* item = find(state, id);
    if (!item) return std::nullopt;
    ConversationTurn turn(state, item->conversation);
    turn.wait();
    // Looked up again: the person may have discarded it meanwhile, or an earlier sender tried it.
    item = find(state, id);
    if (!item || (asker == Asker::worker && !due(*item, now_secs()))) return std::nullopt;
    if (asker != Asker::claimed) {
      flight.emplace(claim(session, id));
      if (!flight->taken()) return std::unexpected(busy());
    }
    const OutboxItem copy = *item;
    std::optional<Message> sent = posted_before(state, copy);
    std::expected<Message, Error> outcome =
        sent ? std::move(*sent) : deliver_held(session, state, copy, progress, &later);
    return record(state, id, std::move(outcome), later);
  }();
  if (!outcome) return outcome;
  return written(std::move(*outcome), later);
}

// The first due item not tried yet that no earlier waiting item of its conversation holds back:
// in one conversation the items go out in the order they were queued.
std::optional<std::pair<std::string, std::string>> next_in_order(const State& state, std::uint64_t now,
                                                                 const std::set<std::string>& tried) {
  std::set<std::string_view> held;
  for (const auto& item : state.rich.outbox) {
    if (item.next_try == never || held.contains(item.conversation)) continue;
    if (due(item, now) && !tried.contains(item.id)) return std::pair{item.id, item.conversation};
    held.insert(item.conversation);
  }
  return std::nullopt;
}

}  // namespace

bool due(const OutboxItem& item, std::uint64_t now) {
  return item.next_try <= now;
}

std::expected<Message, Error> send_item(const state::ClientHandle& session, std::string_view id,
                                        const attachments::Progress& progress) {
  // One in flight is not waited for.
  if (OutboxClaim::claimed(session.device_id, id)) return std::unexpected(busy());
  auto outcome = attempt(session, id, progress, Asker::retry);
  if (!outcome) return std::unexpected(Error::not_found());
  return std::move(*outcome);
}

std::expected<Message, Error> send_claimed(const state::ClientHandle& session, OutboxClaim claim,
                                           std::string_view id, const attachments::Progress& progress) {
  if (!claim.taken()) return std::unexpected(busy());
  auto outcome = attempt(session, id, progress, Asker::claimed);
  if (!outcome) return std::unexpected(Error::not_found());
  return std::move(*outcome);
}

bool send_waiting(const state::ClientHandle& session, std::string_view conversation,
                  const std::function<void(std::vector<ClientEvent>)>& emit) {
  std::set<std::string> tried;
  while (true) {
    std::optional<std::string> next;
    {
      std::lock_guard lock(session.state->lock);
      for (const auto& item : session.state->state.rich.outbox)
        if (item.conversation == conversation && item.next_try != never) {
          if (!tried.contains(item.id)) next = item.id;
          break;
        }
    }
    if (!next) return true;
    tried.insert(*next);
    auto sent = send_item(session, *next, {});
    // Still waiting (sent by the worker at this moment, or kept after a retryable failure).
    if (!sent && (sent.error().kind() == Error::Kind::Queued || sent.error().mark() == Error::Mark::Busy))
      return false;
    if (!sent && emit) emit({refused_alert(std::string(conversation), sent.error())});
  }
}

std::expected<void, Error> discard(const state::ClientHandle& session, std::string_view id) {
  if (OutboxClaim::claimed(session.device_id, id)) return std::unexpected(busy());
  std::lock_guard lock(session.state->lock);
  // An id that is not there removes nothing; the state is made durable all the same.
  (void)outbox_remove(session.state->state, id);
  return session.state->state.save();
}

std::expected<Message, Error> deliver(const state::ClientHandle& session, const OutboxItem& item,
                                      const attachments::Progress& progress) {
  std::lock_guard lock(session.state->lock);
  State& state = session.state->state;
  ReleaseAtNetwork release(state);
  return deliver_held(session, state, item, progress);
}

namespace {

// The delivery with the lock held, released at its network waits: the upload and the post. The
// item is a copy; the live one is looked up again after every wait.
std::expected<Message, Error> deliver_held(const state::ClientHandle& session, State& state,
                                           const OutboxItem& item, const attachments::Progress& progress,
                                           std::optional<PendingSave>* later) {
  if (!item.upload) {
    if (!item.text) return std::unexpected(Error::not_found());
    auto post = rich_send::make_post(state, item.conversation, *item.text, item.id, item.reply_to, item.rich);
    if (item.created) post.ts = item.created;
    return rich_send::post_message(state, *session.client, std::move(post), later);
  }

  PendingUpload upload = *item.upload;
  const std::filesystem::path store = attachments::attachments_dir(state);
  std::error_code ec;
  if (!upload.blob) {
    if (!attachments::is_upload_name(upload.tmp) || !std::filesystem::exists(store / upload.tmp, ec))
      return std::unexpected(Error::invalid("the encrypted file for this upload is gone"));
    auto blob = network_wait(state, [&] {
      return attachments::upload_blob(*session.client, store / upload.tmp, upload.ct,
                                      state_ops::blob_ttl(upload.ttl), upload.digest, progress);
    });
    if (!blob) return std::unexpected(std::move(blob.error()));
    upload.blob = BlobExpiry{blob->id, blob->expires};
    if (OutboxItem* kept = find(state, item.id)) kept->upload = upload;
    // The blob is recorded in memory either way; a later save writes it, so a failed save here
    // is no reason to give the message up. The post's flush before it leaves takes it along.
    if (auto kept = state.commit_into(later); !kept)
      log::warn(kTarget, "recording an upload: " + kept.error().to_string());
  }
  if (auto kept = attachments::keep_uploaded(store, upload.tmp, upload.blob->id); !kept)
    return std::unexpected(std::move(kept.error()));

  Attachment att;
  attachments::copy_file_facts(upload, att);
  att.id = upload.blob->id;
  att.expires = upload.blob->expires;
  att.downloaded = true;
  att.owner = true;
  att.key = upload.key;
  att.digest = upload.digest;
  att.ct = upload.ct;

  auto post =
      rich_send::make_post(state, item.conversation, attachments::preview_text(att), item.id, item.reply_to);
  post.att = std::move(att);
  post.forwarded = upload.forwarded;
  return rich_send::post_message(state, *session.client, std::move(post), later);
}

}  // namespace

namespace {

// The conversation's waiting items sent now, oldest first, by a sender that holds its turn and
// the lock (released at network waits); stops at the first that still waits.
void send_waiting_held(const state::ClientHandle& session, State& state, std::string_view conversation,
                       std::vector<ClientEvent>& refused, std::optional<PendingSave>& later) {
  // While the server gives no answer they are not tried again here (each would wait out its time
  // limit first): the new text waits behind them, and all go as soon as the server answers.
  if (session.client && net::Reach::unanswering(session.client->base_url())) return;
  std::set<std::string> tried;
  while (true) {
    std::optional<std::string> next;
    for (const auto& item : state.rich.outbox)
      if (item.conversation == conversation && item.next_try != never &&
          !OutboxClaim::claimed(session.device_id, item.id)) {
        if (!tried.contains(item.id)) next = item.id;
        break;
      }
    if (!next) return;
    tried.insert(*next);
    const OutboxClaim flight = claim(session, *next);
    if (!flight.taken()) return;
    OutboxItem* item = find(state, *next);
    if (!item) continue;
    const OutboxItem copy = *item;
    std::optional<Message> sent = posted_before(state, copy);
    auto outcome =
        record(state, *next, sent ? std::move(*sent) : deliver_held(session, state, copy, {}, &later), later);
    if (!outcome && outcome.error().kind() == Error::Kind::Queued) return;
    if (!outcome) refused.push_back(refused_alert(std::string(conversation), outcome.error()));
  }
}

}  // namespace

namespace {

Error too_many_mentions() {
  return Error::invalid("at most " + std::to_string(max_mentions) + " mentions");
}

// The mentions as sent, each in its normal form once.
std::expected<std::vector<std::string>, Error> named_mentions(const std::vector<std::string>& sent) {
  if (sent.size() > max_mentions) return std::unexpected(too_many_mentions());
  std::vector<std::string> out;
  for (const auto& one : sent) {
    auto m = team::tree::mention_target(one);
    if (!m) return std::unexpected(Error::invalid(one + " is not user@home or *"));
    if (std::ranges::find(out, *m) == out.end()) out.push_back(std::move(*m));
  }
  return out;
}

// Every "@" handle's members added after the mentions, each account once.
std::expected<void, Error> expand_groups(const State& state, std::string_view conversation,
                                         std::vector<std::string>& mentions) {
  std::vector<std::string> handles;
  for (const auto& m : mentions)
    if (m.starts_with('@')) handles.push_back(m.substr(1));
  for (const auto& handle : handles) {
    auto members = group_members(state, conversation, handle);
    if (!members) return std::unexpected(Error::invalid("there is no user group @" + handle + " here"));
    std::vector<std::string> fresh;
    for (const auto& a : *members)
      if (std::ranges::find(mentions, a) == mentions.end()) fresh.push_back(a);
    if (mentions.size() + fresh.size() > max_mentions) return std::unexpected(too_many_mentions());
    mentions.insert(mentions.end(), fresh.begin(), fresh.end());
  }
  return {};
}

// The root of the thread a stored message belongs to (the message itself when it is one).
std::expected<std::string, Error> thread_root(const State& state, std::string_view conversation,
                                              const std::string& thread) {
  const auto t = state.messages.find(conversation, thread);
  if (!t) return std::unexpected(Error::not_found());
  if (t->system) return std::unexpected(Error::invalid("system lines have no thread"));
  return t->thread ? *t->thread : thread;
}

}  // namespace

std::expected<Message, Error> send_text(const state::ClientHandle& session, std::string_view conversation,
                                        std::string text, std::optional<std::string> reply_to,
                                        std::optional<OutRich> rich, const std::function<void()>& kept,
                                        const std::function<void(std::vector<ClientEvent>)>& emit) {
  if (auto ok = rich_send::check_text(text); !ok) return std::unexpected(std::move(ok.error()));
  std::optional<PendingSave> later;
  std::vector<ClientEvent> refused;
  auto sent = [&]() -> std::expected<Message, Error> {
    std::lock_guard lock(session.state->lock);
    State& state = session.state->state;
    ReleaseAtNetwork release(state);
    auto typed = rich_send::keep_typed(state, std::string(conversation), std::move(text), std::move(reply_to),
                                       std::move(rich));
    if (kept) kept();
    if (!typed) return std::unexpected(std::move(typed.error()));
    if (auto turn = rich_send::take_turn(state, *typed); !turn)
      return std::unexpected(std::move(turn.error()));
    // What still waits in the conversation goes first: a new text never overtakes it.
    send_waiting_held(session, state, typed->conversation, refused, later);
    return rich_send::send_typed(state, *session.client, *typed, &later);
  }();
  if (auto saved = PendingSave::write_kept(later); !saved)
    log::warn(kTarget, "save: " + saved.error().to_string());
  if (emit && !refused.empty()) emit(std::move(refused));
  return sent;
}

std::expected<Message, Error> send_rich(const state::ClientHandle& session, RichText rich,
                                        const std::function<void()>& kept,
                                        const std::function<void(std::vector<ClientEvent>)>& emit) {
  auto mentions = named_mentions(rich.mentions);
  if (!mentions) return std::unexpected(std::move(mentions.error()));
  const bool groups = std::ranges::any_of(*mentions, [](const std::string& m) { return m.starts_with('@'); });
  std::optional<std::string> root;
  {
    // Only a group or a thread needs the state.
    std::unique_lock lock(session.state->lock, std::defer_lock);
    if (groups || rich.thread) lock.lock();
    if (groups)
      if (auto ok = expand_groups(session.state->state, rich.conversation, *mentions); !ok)
        return std::unexpected(std::move(ok.error()));
    // The text's refusal comes before the thread's.
    if (auto ok = rich_send::check_text(rich.text); !ok) return std::unexpected(std::move(ok.error()));
    if (rich.thread) {
      auto found = thread_root(session.state->state, rich.conversation, *rich.thread);
      if (!found) return std::unexpected(std::move(found.error()));
      root = std::move(*found);
    }
  }
  std::optional<std::string> target = rich.reply_to ? std::move(rich.reply_to) : root;
  return send_text(session, rich.conversation, std::move(rich.text), std::move(target),
                   OutRich{std::move(root), std::move(*mentions), std::nullopt}, kept, emit);
}

bool claim_worker(const state::ClientHandle& session) {
  bool any = false;
  {
    std::lock_guard lock(session.state->lock);
    const std::uint64_t now = now_secs();
    for (const auto& item : session.state->state.rich.outbox)
      if (due(item, now)) {
        any = true;
        break;
      }
  }
  return any && session.uploader && !session.uploader->exchange(true);
}

void worker(const state::ClientHandle& session, const std::function<void(std::vector<ClientEvent>)>& emit) {
  std::set<std::string> tried;
  while (true) {
    std::optional<std::pair<std::string, std::string>> next;  // id, conversation
    {
      std::lock_guard lock(session.state->lock);
      next = next_in_order(session.state->state, now_secs(), tried);
    }
    if (!next) break;
    tried.insert(next->first);
    if (OutboxClaim::claimed(session.device_id, next->first)) continue;  // its own send or a retry has it
    auto outcome = attempt(session, next->first, {}, Asker::worker);
    // A text that went out is the page's at once, in the place of the row that waited for it.
    if (outcome && *outcome && emit && !(*outcome)->att)
      emit({ClientEvent{ClientEvent::Message{next->second, **outcome}}});
    if (!outcome || *outcome || outcome->error().mark() == Error::Mark::Busy) continue;
    if (outcome->error().kind() == Error::Kind::Queued) break;
    if (emit) emit({refused_alert(next->second, outcome->error())});
  }
  if (session.uploader) session.uploader->store(false);
}

}  // namespace zolt_client::inline messaging::outbox
