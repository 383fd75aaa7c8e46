// `send_rich`: a text with mentions (accounts, everyone, user groups), a thread and a reply.
#include "app/lib/commands.hpp"
#include "app/workspace_mode/commands.hpp"
#include "zolt_client/messaging/outbox.hpp"

namespace app {

namespace zc = zolt_client;

Result<zc::Message> commands::send_rich(const Call& call, Session& session, SendRichArgs& args) {
  auto sent = zc::outbox::send_rich(
      session,
      zc::outbox::RichText{std::move(args.conversation), std::move(args.text), std::move(args.reply_to),
                           std::move(args.thread), std::move(args.mentions)},
      [&] { call.tell_taken_in(); }, page_events(call));
  if (!sent) return fail(std::move(sent.error()));
  zc::Message m = std::move(*sent);
  if (m.att) m.att->key.clear();
  return m;
}

}  // namespace app
