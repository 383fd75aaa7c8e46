#include "app/lib/membership.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include "app/lib/app.hpp"
#include "app/lib/commands.hpp"
#include "zolt_client/attach/direct.hpp"
#include "zolt_client/attach/text.hpp"
#include "zolt_client/base/text.hpp"
#include "zolt_client/ops/posting.hpp"
#include "zolt_client/receive/forget.hpp"
#include "zolt_client/receive/outbox.hpp"
#include "zolt_client/receive/receipts.hpp"
#include "zolt_client/send/keys.hpp"
#include "zolt_client/send/post.hpp"
#include "zolt_client/send/start.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/team/meta.hpp"
#include "zolt_proto/identity.hpp"

namespace app {

using zolt_client::Error;
using zolt_client::State;

namespace {

// What the person typed: trimmed, ASCII letters lower-cased.
std::string typed_account(std::string_view entry) {
  std::string a(zolt_client::text::trim(entry));
  for (char& c : a)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return a;
}

}  // namespace

std::expected<void, Error> add_members(State& state, const zolt_client::net::Client& api,
                                       const std::string& conversation,
                                       const std::vector<std::string>& accounts) {
  // Adding is putting something into the conversation: the same rules as a post, and a
  // workspace's group and its channels change members through the workspace's own log.
  if (auto allowed = zolt_client::check_can_post(state, conversation); !allowed) return allowed;
  if (auto c = state.conversations.find(conversation);
      c != state.conversations.end() &&
      (c->second.kind == zolt_client::ConvKind::team || c->second.kind == zolt_client::ConvKind::channel))
    return std::unexpected(Error::invalid("members of a workspace conversation join through the workspace"));
  auto group = zolt_client::load_group(state, conversation);
  if (!group) return std::unexpected(std::move(group.error()));
  const std::vector<std::string> before_list = (*group)->members();
  const std::set<std::string> before(before_list.begin(), before_list.end());

  std::vector<crypto::Bytes> packages;
  std::vector<std::string> added;  // the devices of those packages: the Welcome's recipients
  for (const auto& entry : accounts) {
    const std::string account = typed_account(entry);
    if (!zolt_proto::parse_user_id(account))
      return std::unexpected(Error::invalid(account + " is not user@home"));
    auto claimed = zolt_client::claim_key_packages(state, api, account);
    if (!claimed) return std::unexpected(std::move(claimed.error()));
    for (auto& c : *claimed)
      if (!before.contains(c.device)) {
        added.push_back(c.device);
        packages.push_back(std::move(c.key_package));
      }
  }
  if (packages.empty())
    return std::unexpected(Error::invalid("nobody new to add (not on ZOLT yet, or out of keys)"));

  const std::vector<std::string> recipients = zolt_client::recipients(state, **group);
  auto commit = (*group)->add_members(packages);
  if (!commit) return std::unexpected(Error::from_core_text(std::move(commit.error())));
  // A commit whose answer is lost keeps its Welcome behind it, so the new devices still get it once
  // the resent commit is merged.
  auto sent = zolt_client::send_handshake(state, api, **group, recipients, *commit, added);
  if (!sent && (*group)->epoch() <= commit->epoch) return sent;  // not merged
  // The group holds the new members from the merge on, whether or not their Welcome went out:
  // the stored roster and the file follow it.
  state.refresh_members(conversation, **group);
  auto saved = state.save();
  if (!sent) return sent;
  return saved;
}

namespace {

// The conversation's own read-receipt choice, else the global one.
bool read_receipts_on(const zolt_client::ReceiptSettings& s, const std::string& conversation) {
  auto it = s.conversations.find(conversation);
  if (it != s.conversations.end() && it->second.read) return *it->second.read;
  return s.read;
}

}  // namespace

std::expected<zolt_client::PendingSave, Error> mark_read(State& state, const zolt_client::net::Client& api,
                                                         const std::string& conversation) {
  std::vector<std::string> read;
  if (auto list = state.messages.find(conversation); list != state.messages.end())
    for (zolt_client::Message& m : list->second)
      if (!m.mine && !m.system && !m.read) {
        m.read = true;
        read.push_back(m.id);
      }
  if (auto c = state.conversations.find(conversation); c != state.conversations.end()) {
    c->second.unread = 0;
    c->second.mentions = 0;
  }
  if (!read.empty()) {
    auto& receipts = state.rich.receipts;
    if (read_receipts_on(receipts.settings, conversation)) {
      auto& pending = receipts.pending_read[conversation];
      for (const auto& id : read)
        if (pending.size() < kMaxPendingRead) pending.insert(id);
    }
    // The other devices of the account are told whether or not receipts are on.
    zolt_client::rich::own_device_sync(state, api, "read", read, conversation);
    zolt_client::receipts::flush(state, api);
  }
  return state.snapshot();
}

Result<std::string> commands::start_conversation(const Call&, Session& session, StartConversationArgs& args) {
  auto started = zolt_client::start_conversation(session.state->state, *session.client,
                                                 zolt_client::workspace::announcer(*session.client),
                                                 args.accounts, args.title, std::nullopt, std::nullopt);
  if (!started) return fail(std::move(started.error()));
  return std::move(started->id);
}

Result<Null> commands::add_members(const Call&, Session& session, AddMembersArgs& args) {
  if (auto added = app::add_members(session.state->state, *session.client, args.conversation, args.accounts);
      !added)
    return fail(std::move(added.error()));
  return Null{};
}

Result<zolt_client::Message> commands::send_text(const Call&, Session& session, SendTextArgs& args) {
  // What still waits in the conversation goes first: a new text never overtakes it.
  zolt_client::outbox::send_waiting(session, args.conversation);
  // Queued is a failure for the page, though the outbox keeps the text and sends it later.
  auto sent = zolt_client::rich::send_text(session, args.conversation, std::move(args.text), std::nullopt);
  if (!sent) return fail(std::move(sent.error()));
  return std::move(*sent);
}

Result<Null> commands::set_disappearing(const Call&, Session& session, SetDisappearingArgs& args) {
  if (auto set = zolt_client::rich::set_disappearing(session, args.conversation, args.ttl); !set)
    return fail(std::move(set.error()));
  return Null{};
}

Result<Null> commands::leave(const Call&, Session& session, ConversationArgs& args) {
  if (auto left = zolt_client::forget_conversation(session.state->state, *session.client, args.conversation);
      !left)
    return fail(std::move(left.error()));
  return Null{};
}

Result<Null> commands::mark_read(const Call&, Session& session, ConversationArgs& args) {
  auto marked = [&] {
    std::lock_guard lock(session.state->lock);
    return app::mark_read(session.state->state, *session.client, args.conversation);
  }();
  if (!marked) return fail(std::move(marked.error()));
  // Sealed and written without the lock, so the list and the chat's other commands need not wait
  // for the disk; the answer still waits for it.
  if (auto saved = std::move(*marked).write(); !saved) return fail(std::move(saved.error()));
  return Null{};
}

}  // namespace app
