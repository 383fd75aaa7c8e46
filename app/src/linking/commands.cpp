// `link_offer`, `link_poll`, `link_confirm`, `link_cancel`, `link_accept`, `link_finish` and
// `link_devices`: the device-link commands of both devices. Each holds the client-state lock for its client
// operation and lets it go at the operation's network waits; the offer, confirmation and cancel then set the
// fast-poll deadline, once the lock is released and only after success, and the offer and confirmation wake
// the sync loop out of its long poll: the link job runs in the next round, not 50 s later.
#include "app/linking/commands.hpp"

#include <algorithm>
#include <mutex>

#include "app/lib/app.hpp"
#include "zolt_client/linking/flows.hpp"
#include "zolt_client/net/calls.hpp"
#include "zolt_client/state/client.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/network_wait.hpp"
#include "zolt_proto/clock.hpp"

namespace app {

namespace {

// Rounds follow each other quickly for this long after a confirmation.
constexpr std::uint64_t kConfirmFastSeconds = 120;
// And for this long past the offer's expiry.
constexpr std::uint64_t kOfferFastSeconds = 60;

void raise_fast_until(std::atomic<std::uint64_t>& deadline, std::uint64_t until) {
  std::uint64_t held = deadline.load();
  while (held < until && !deadline.compare_exchange_weak(held, until)) {
  }
}

}  // namespace

Result<LinkOfferView> commands::link_offer(const Call& call, Session& session, NoArgs&) {
  auto made = [&] {
    std::lock_guard lock(session.state->lock);
    return zolt_client::linking::make_offer(session.state->state);
  }();
  if (!made) return fail(std::move(made.error()));
  call.app.state().fast_until.store(std::max(zolt_proto::unix_now(), made->expires) + kOfferFastSeconds);
  call.app.state().poll_wake.raise();
  return LinkOfferView{std::move(made->qr), made->expires};
}

Result<std::optional<LinkPoll>> commands::link_poll(const Call&, Locked& locked, NoArgs&) {
  zolt_client::ReleaseAtNetwork release(locked.state);
  auto polled = zolt_client::linking::poll(locked.state, *locked.session.client);
  if (!polled) return fail(std::move(polled.error()));
  if (!*polled) return std::optional<LinkPoll>{};
  return std::optional<LinkPoll>(LinkPoll{std::move((*polled)->device), std::move((*polled)->code)});
}

Result<Null> commands::link_confirm(const Call& call, Session& session, LinkConfirmArgs& args) {
  auto confirmed = [&] {
    std::lock_guard lock(session.state->lock);
    return zolt_client::linking::confirm(session.state->state, args.device, args.code);
  }();
  if (!confirmed) return fail(std::move(confirmed.error()));
  raise_fast_until(call.app.state().fast_until, zolt_proto::unix_now() + kConfirmFastSeconds);
  call.app.state().poll_wake.raise();
  return Null{};
}

Result<Null> commands::link_cancel(const Call& call, Session& session, NoArgs&) {
  auto cancelled = [&] {
    std::lock_guard lock(session.state->lock);
    return zolt_client::linking::cancel(session.state->state);
  }();
  if (!cancelled) return fail(std::move(cancelled.error()));
  call.app.state().fast_until.store(0);
  return Null{};
}

Result<std::string> commands::link_accept(const Call&, Locked& locked, LinkAcceptArgs& args) {
  zolt_client::ReleaseAtNetwork release(locked.state);
  auto code = zolt_client::linking::accept(locked.state, *locked.session.client, args.qr);
  if (!code) return fail(std::move(code.error()));
  return std::move(*code);
}

Result<LinkFinish> commands::link_finish(const Call&, Locked& locked, NoArgs&) {
  zolt_client::ReleaseAtNetwork release(locked.state);
  auto finished = zolt_client::linking::finish(locked.state, *locked.session.client);
  if (!finished) return fail(std::move(finished.error()));
  using Phase = zolt_client::linking::Finished::Phase;
  switch (finished->phase) {
    case Phase::waiting:
      return LinkFinish{LinkFinish::Waiting{}};
    case Phase::done:
      return LinkFinish{LinkFinish::Done{finished->conversations, finished->messages}};
    case Phase::expired:
      break;
  }
  return LinkFinish{LinkFinish::Expired{}};
}

Result<std::vector<std::string>> commands::link_devices(const Call&, Session& session, NoArgs&) {
  // A signed request with the device's key alone: it waits on the network without the
  // client-state lock.
  auto listed =
      zolt_client::net::account_devices(*session.client, zolt_client::user_id_or_empty(session.device_id));
  if (!listed) return fail(std::move(listed.error()));
  std::vector<std::string> others;
  for (const auto& record : listed->devices)
    if (record.device != session.device_id) others.push_back(record.device);
  return others;
}

}  // namespace app
