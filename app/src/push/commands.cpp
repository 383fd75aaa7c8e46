#include "app/push/commands.hpp"

#include "app/lib/app.hpp"
#include "app/push/push.hpp"
#include "zolt_client/base/text.hpp"
#include "zolt_client/send/account.hpp"

// The push panel's commands. Registration works as on a phone; the choices of a phone's push
// provider and notification permission have no meaning here and always fail.
namespace app::commands {

Result<push::PushStatus> push_status(const Call& call, NoArgs&) {
  return call.app.push().status();
}

Result<Null> register_push(const Call& call, RegisterPushArgs& args) {
  // Checked before anything else, a session included.
  if (args.provider != "fcm" && args.provider != "unifiedpush")
    return fail(std::string("unknown push provider"));
  auto session = call.app.state().current_session();
  if (!session) return fail(std::move(session.error()));
  auto done = zolt_client::register_push(*session, args.provider, zolt_client::text::trim(args.target));
  if (!done) return fail(std::move(done.error()));
  return Null{};
}

Result<Null> unregister_push(const Call& call, Session& session, NoArgs&) {
  auto done = zolt_client::unregister_push(session);
  if (!done) return fail(std::move(done.error()));
  call.app.push().reset_on_unregister();
  return Null{};
}

Result<Null> push_select(const Call&, PushSelectArgs& args) {
  return fail(push::check_choice(args.mode));
}

Result<Null> push_notifications(const Call&, PushNotificationsArgs& args) {
  return fail(push::check_notifications_action(args.action));
}

}  // namespace app::commands
