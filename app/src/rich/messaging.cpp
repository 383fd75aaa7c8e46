// `send_message`, `react`, `forward` and `outbox_retry`: the everyday sends of the rich page.
#include <mutex>

#include "app/lib/commands.hpp"
#include "app/rich/commands.hpp"
#include "app/rich/transfer.hpp"
#include "zolt_client/attachments/checks.hpp"
#include "zolt_client/attachments/download.hpp"
#include "zolt_client/attachments/facts.hpp"
#include "zolt_client/attachments/format.hpp"
#include "zolt_client/attachments/store.hpp"
#include "zolt_client/messaging/outbox.hpp"
#include "zolt_client/records/payload/payload.hpp"
#include "zolt_client/rich_send/keep.hpp"
#include "zolt_client/rich_send/post.hpp"
#include "zolt_client/rich_send/send_file.hpp"
#include "zolt_client/rich_send/text.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_client/state_ops/changes.hpp"
#include "zolt_client/state_ops/posting.hpp"
#include "zolt_proto/clock.hpp"
#include "zolt_proto/encoding.hpp"

namespace app {

using zolt_client::Error;
namespace att = zolt_client::attachments;

Result<zolt_client::Message> commands::send_message(const Call& call, Session& session,
                                                    SendMessageArgs& args) {
  // The arguments are moved out, so `args` must not be read after this call.
  return send_typed(call, session, std::move(args.conversation), std::move(args.text),
                    std::move(args.reply_to));
}

Result<Null> commands::react(const Call&, Locked& locked, ReactArgs& args) {
  if (auto done = zolt_client::rich_send::react(locked.state, *locked.session.client, args.conversation,
                                                args.id, args.emoji);
      !done)
    return fail(std::move(done.error()));
  return Null{};
}

std::optional<std::string> commands::ForwardArgs::check() {
  // The count is checked before the command runs, so `forward` has at least one target to loop
  // over.
  if (targets.empty() || targets.size() > kMaxForwardTargets)
    return "choose 1 to " + std::to_string(kMaxForwardTargets) + " conversations";
  return std::nullopt;
}

namespace {

// In seconds, one day: the least life the old blob must have left for a forward to point at it.
constexpr std::uint64_t kByReferenceLife = 86400;

// Posts under the lock, released while the post waits on the network: the body, the attachment
// copied by reference or none, marked forwarded.
std::expected<zolt_client::Message, Error> post_forward(const Session& session, const std::string& target,
                                                        std::string body,
                                                        std::optional<zolt_client::Attachment> file) {
  std::lock_guard lock(session.state->lock);
  // Declared after the lock guard and so destroyed before it, while the state is still alive and
  // the guard has yet to give up the lock. Swapping the two lines would reverse that.
  zolt_client::ReleaseAtNetwork release(session.state->state);
  auto post = zolt_client::rich_send::make_post(session.state->state, target, std::move(body));
  post.att = std::move(file);
  post.forwarded = true;
  return zolt_client::rich_send::post_message(session.state->state, *session.client, std::move(post));
}

// The attachment sealed again under a new key as a new blob, from this device's copy.
std::expected<zolt_client::Message, Error> reseal(const Session& session,
                                                  const std::string& source_conversation,
                                                  const zolt_client::Message& source,
                                                  const std::string& target) {
  // The caller must have checked that the source has an attachment.
  const zolt_client::Attachment& a = *source.att;
  // Done without the lock, as it may go to the network; `download` makes sure this device has the
  // file before it is opened.
  if (auto got = att::download(session, source_conversation, source.id, rich::silent_progress); !got)
    return std::unexpected(std::move(got.error()));
  std::filesystem::path path;
  {
    // Held just long enough to work out the path; opening and sending the file follow without it.
    std::lock_guard lock(session.state->lock);
    auto p = att::final_path(att::attachments_dir(session.state->state), a.id);
    if (!p) return std::unexpected(std::move(p.error()));
    path = std::move(*p);
  }
  auto reader = att::open_file(path, a);
  if (!reader) return std::unexpected(std::move(reader.error()));
  att::Outgoing out;
  out.conversation = target;
  // The reader opens the stored copy with the old attachment's details and feeds it to `send_file`
  // as the source of the new one.
  out.source = std::make_unique<att::AttachmentReader>(std::move(*reader));
  // The descriptive facts go along with the file, while the conversation and the forwarded mark
  // are set for the new message.
  att::copy_file_facts(a, out.file);
  out.forwarded = true;
  return zolt_client::rich_send::send_file(session, std::move(out), &zolt_client::outbox::send_claimed,
                                           rich::silent_progress);
}

}  // namespace

// Targets are served one after another. The first failure ends the call with its error and without
// a count; what was already posted to earlier targets is not taken back.
Result<std::uint64_t> commands::forward(const Call&, Session& session, ForwardArgs& args) {
  zolt_client::Message source;
  std::optional<std::uint64_t> source_timer;
  {
    // The message and its conversation's timer are copied here, so the loop can run without the
    // lock and each target gets the same content, even if the original changes meanwhile.
    std::lock_guard lock(session.state->lock);
    const zolt_client::State& state = session.state->state;
    const auto m = state.messages.find(args.conversation, args.id);
    // System entries are answered as if they were not there, so they cannot be forwarded.
    if (!m || m->system) return fail(Error::not_found());
    source = *m;
    if (auto c = state.conversations.find(args.conversation); c != state.conversations.end())
      source_timer = c->second.ttl;
  }
  // A file is named by its id in the store: an entry with any other id is refused before any path.
  if (source.att && !zolt_proto::is_lower_hex(source.att->id, 64))
    return fail(Error::security("not an attachment id"));
  std::uint64_t sent = 0;
  for (const std::string& target : args.targets) {
    // Only a starting value: each branch below replaces it.
    std::expected<zolt_client::Message, Error> posted = std::unexpected(Error::not_found());
    if (!source.att) {
      posted = post_forward(session, target, source.body, std::nullopt);
    } else {
      std::optional<std::uint64_t> target_timer;
      {
        // Taken anew for each target, since the state may have changed during the previous send.
        // Asking `check_can_post` now avoids downloading and sealing a file for a conversation
        // that cannot take it.
        std::lock_guard lock(session.state->lock);
        const zolt_client::State& state = session.state->state;
        if (auto ok = zolt_client::check_can_post(state, target); !ok) return fail(std::move(ok.error()));
        if (auto c = state.conversations.find(target); c != state.conversations.end())
          target_timer = c->second.ttl;
      }
      // Read for each target, because sending to the one before may have taken a while and used up
      // some of the blob's life.
      const std::uint64_t now = zolt_proto::unix_now();
      // Any timer, on the source conversation, the message or the target, rules out sharing the
      // old blob. So does a short life: with exactly 86400 seconds left the test is already false
      // and the file is sealed again.
      const bool by_reference =
          !source_timer && !source.ttl && !target_timer && source.att->expires > now + kByReferenceLife;
      if (by_reference) {
        zolt_client::Attachment copy = *source.att;
        posted = post_forward(session, target, att::preview_text(copy), std::move(copy));
      } else {
        posted = reseal(session, args.conversation, source, target);
      }
    }
    if (!posted) return fail(std::move(posted.error()));
    ++sent;
  }
  return sent;
}

// True means sent and false means the item is still queued, which is not an error for the page;
// any other failure is reported.
Result<bool> commands::outbox_retry(const Call& call, Session& session, OutboxRetryArgs& args) {
  auto sent = zolt_client::outbox::send_item(session, args.id, rich::silent_progress);
  // Settled one way or the other, it no longer holds back what waits behind it: the next round
  // comes now and sends what is due.
  call.app.state().poll_wake.raise();
  if (sent) return true;
  if (sent.error().kind() == Error::Kind::Queued) return false;
  return fail(std::move(sent.error()));
}

}  // namespace app
