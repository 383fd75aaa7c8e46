#include "app/lib/session.hpp"

#include <filesystem>
#include <mutex>
#include <utility>

#include "app/lib/app.hpp"
#include "app/lib/commands.hpp"
#include "app/lib/kept.hpp"
#include "app/lib/notifications.hpp"
#include "app/lib/status.hpp"
#include "app/lib/vault.hpp"
#include "app/lib/views.hpp"
#include "crypto/crypto.hpp"
#include "zolt_client/base/log.hpp"
#include "zolt_client/base/text.hpp"
#include "zolt_client/calls/flows.hpp"
#include "zolt_client/messaging/outbox.hpp"
#include "zolt_client/net/calls.hpp"
#include "zolt_client/net/request.hpp"
#include "zolt_client/session/enroll.hpp"
#include "zolt_client/session/restore.hpp"
#include "zolt_client/state/age.hpp"
#include "zolt_client/state/database.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/state/state_file.hpp"
#include "zolt_client/sync/link_jobs.hpp"
#include "zolt_client/sync/loop.hpp"
#include "zolt_proto/identity.hpp"
#include "zolt_proto/safety.hpp"

namespace app {
namespace {

using zolt_client::Error;

// How long sign-out waits for the commands at work on the session: longer than a send's own time
// limit, so a text on its way ends with what came of it.
constexpr std::chrono::seconds kSignOutWaitsForWork{20};

void wipe(std::string& s) {
  crypto::wipe(s.data(), s.size());
  s.clear();
}

std::string to_text(const Error& e) {
  return e.to_string();
}

// The session's state proves its age from now on: in the keystore beside a key kept there, else
// (a "vault.key" in the folder proves nothing about the folder) by the server. A state older than
// its proof in the keystore is told and marked here, before anything is sent.
std::expected<void, Error> attach_age_proof(App& app, const Session& session, bool key_in_file) {
  std::shared_ptr<zolt_client::AgeProof> proof;
  if (!key_in_file) proof = vault::age_proof(app.data_dir(), app.keys_handle(), session.device_id);
  if (!proof) proof = zolt_client::server_age_proof(session.client);
  return zolt_client::keep_age(session, std::move(proof));
}

// The session of a saved state, or why there is none. The caller holds the session lock.
std::expected<std::optional<Session>, Failure> restore(App& app) {
  const std::filesystem::path dir = app.data_dir();
  // A sign-out under way when the program ended counts as done: nothing of it is restored, and
  // its end is finished apart (`finish_sign_out`).
  if (kept::signing_out(dir)) return std::nullopt;
  // A move aside cut short is carried on first.
  if (kept::moving_aside(dir))
    if (auto moved = kept::move_state_aside(dir); !moved) return fail(std::move(moved.error()));
  if (!zolt_client::state_stored(dir)) return std::nullopt;

  auto key = vault::load_or_create_key(dir, app.keys());
  if (!key) return std::unexpected(std::move(key.error()));
  app.state().insecure_storage.store(key->insecure);

  auto restored = zolt_client::restore_session(dir, key->bytes, app.environment());
  if (!restored) return fail(std::move(restored.error()));
  if (!*restored) return std::unexpected(std::string(kNotSignedIn));  // gone since the check
  if (auto kept = attach_age_proof(app, **restored, key->insecure); !kept)
    return fail(std::move(kept.error()));
  return std::move(*restored);
}

// Removes what the local state keeps beside the database: the attachments, the kept link bundles
// and the notice journal.
void remove_state_extras(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir / "attachments", ec);
  std::filesystem::remove_all(dir / zolt_client::sync::kKeptBundlesDir, ec);
  std::filesystem::remove(dir / zolt_client::kNoticeJournalName, ec);
}

// The state database (or the older state file) and attachment store of a data folder whose state
// could not be restored.
std::expected<void, Error> remove_local_files(const std::filesystem::path& dir) {
  const std::filesystem::path file = dir / zolt_client::kStateFileName;
  std::error_code ec;
  std::filesystem::remove(file, ec);
  if (ec) return std::unexpected(Error::storage(ec.message()));
  if (auto r = zolt_client::store::remove_database(zolt_client::database_path(dir)); !r)
    return std::unexpected(std::move(r.error()));
  remove_state_extras(dir);
  return {};
}

// The server told this device is gone; the failure when it did not take it.
std::expected<void, Error> delete_device(const Session& session) {
  auto reply = zolt_client::net::signed_raw(*session.client, "DELETE", "/v1/devices/self", {});
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (!zolt_client::net::is_success(reply->status))
    return std::unexpected(zolt_client::net::check_response(*reply));
  return {};
}

// The local state of a session ended: erased, or kept aside as it is (the folder it went to). The
// caller holds the client-state lock; the state writes nothing after.
std::expected<std::optional<std::filesystem::path>, Error> leave_state(zolt_client::State& state,
                                                                       const std::filesystem::path& dir,
                                                                       kept::Leaving leaving) {
  std::expected<std::optional<std::filesystem::path>, Error> out = std::optional<std::filesystem::path>();
  if (state.file) {
    if (leaving == kept::Leaving::keep) {
      zolt_client::retire_state(*state.file);
      out = kept::move_state_aside(dir);
    } else if (auto removed = zolt_client::remove_state_file(*state.file); !removed) {
      out = std::unexpected(std::move(removed.error()));
    } else {
      remove_state_extras(dir);
    }
  }
  // Retired: a task that still holds this state can no longer write a file under a removed key.
  state.file.reset();
  return out;
}

// A sign-out the end of the program cut short, carried to its end as it was marked: the server
// told the device is gone (when its state still opens: the request is signed with its key), the
// local state erased or kept aside, the key removed after an erase the server took, the mark last.
// One at a time; nothing when no sign-out is marked.
void finish_sign_out(App& app) {
  std::lock_guard finishing(app.state().finishing);
  const std::filesystem::path dir = app.data_dir();
  const std::optional<kept::Leaving> leaving = kept::signing_out(dir);
  if (!leaving) return;
  bool server_took = true;
  bool left = false;
  if (zolt_client::state_stored(dir))
    if (auto key = vault::load_or_create_key(dir, app.keys())) {
      auto restored = zolt_client::restore_session(dir, key->bytes, app.environment());
      if (restored && *restored) {
        const Session& session = **restored;
        // Refused as unknown or no longer authorized: the server deleted it before the end came.
        if (auto gone = delete_device(session); !gone && gone.error().kind() != Error::Kind::NotAuthorized &&
                                                gone.error().kind() != Error::Kind::NotFound) {
          server_took = false;
          zolt_client::log::warn("app::lib", "sign-out, finished at start: " + to_text(gone.error()));
        }
        std::lock_guard lock(session.state->lock);
        if (auto r = leave_state(session.state->state, dir, *leaving); !r)
          zolt_client::log::warn("app::lib", "sign-out, finished at start: " + to_text(r.error()));
        left = true;
      }
    }
  if (!left) {
    std::expected<void, Error> r;
    if (*leaving == kept::Leaving::erase)
      r = remove_local_files(dir);
    else if (auto moved = kept::move_state_aside(dir); !moved)
      r = std::unexpected(std::move(moved.error()));
    if (!r) {
      // Tried again at the next start; the mark stays, so the device is not signed in meanwhile.
      zolt_client::log::warn("app::lib", "sign-out, finished at start: " + to_text(r.error()));
      return;
    }
  }
  if (*leaving == kept::Leaving::erase && server_took) vault::remove_key(dir, app.keys());
  kept::unmark_signing_out(dir);
}

// The signed-in session, or one read ahead that no `status` installed yet, taken out of the app
// state for a sign-out that does `leaving` with its state; marked on disk before anything else, so
// from then on the device counts as signed out whatever ends the program. None when there is no
// session (nothing is marked). The caller holds the session lock.
std::expected<std::optional<Session>, Error> take_signed_in(App& app, kept::Leaving leaving) {
  AppState& st = app.state();
  std::optional<Session> session = st.session ? st.session : st.read_ahead;
  if (!session) return session;
  if (auto marked = kept::mark_signing_out(app.data_dir(), leaving); !marked)
    return std::unexpected(std::move(marked.error()));
  app.sign_out_step("marked");
  st.session.reset();
  st.read_ahead.reset();
  st.generation.fetch_add(1);
  return session;
}

// What a sign-out came to: the server's answer, and the local state erased or kept aside (the
// folder it went to).
struct SignedOut {
  std::expected<void, Error> server;
  std::expected<std::optional<std::filesystem::path>, Error> local;
};

// The sign-out of `session`, taken out of the app state by the caller, who holds the session
// lock and marked it first (on disk): then the server told, then the local state erased or kept
// aside, then (after an erase the server took) the key, then the mark removed. A kill at any step
// leaves the mark, and the next start finishes it.
SignedOut sign_out_session(App& app, const Session& session, kept::Leaving leaving) {
  AppState& st = app.state();
  const std::filesystem::path dir = app.data_dir();
  {
    std::lock_guard l(st.damage_mutex);
    st.damage.reset();
  }
  // The commands at work on this session (a text on its way) end first, each with what came of
  // it; one that has not ended within the bound answers that the person signed out meanwhile.
  if (!st.work.sign_out(session.state.get(), kSignOutWaitsForWork))
    zolt_client::log::warn("app::lib", "sign-out: a command was still at work; it is told it was signed out");
  // Both requests need only the device's signing key, never the state: they wait without the
  // client-state lock.
  if (auto unregistered = zolt_client::net::push_register(*session.client, std::nullopt); !unregistered)
    zolt_client::log::warn("app::lib", "push: unregister at sign-out: " + to_text(unregistered.error()));
  SignedOut out{delete_device(session), std::optional<std::filesystem::path>()};
  app.sign_out_step("server");
  {
    std::lock_guard lock(session.state->lock);
    out.local = leave_state(session.state->state, dir, leaving);
  }
  app.sign_out_step("local");
  if (out.local && out.server && leaving == kept::Leaving::erase) {
    vault::remove_key(dir, app.keys());
    app.sign_out_step("key");
  }
  // A local step that failed leaves the mark: the next start tries it again.
  if (out.local) {
    kept::unmark_signing_out(dir);
    app.sign_out_step("done");
  }
  return out;
}

}  // namespace

Result<StatusInfo> commands::status(const Call& call, NoArgs&) {
  App& app = call.app;
  AppState& st = app.state();
  std::optional<Session> session;
  {
    std::lock_guard lock(st.session_mutex);
    if (!st.session) {
      std::optional<Session> ready = std::exchange(st.read_ahead, std::nullopt);
      if (!ready) {
        auto restored = restore(app);
        if (!restored) return fail(std::move(restored.error()));
        ready = std::move(*restored);
      }
      if (ready) {
        st.session = std::move(*ready);
        start_background_tasks(app, *st.session);
      }
    }
    session = st.session;
  }
  // A sign-out a kill cut short: not signed in, and its end is finished apart, the page not kept
  // waiting for the server's answer.
  if (!session && kept::signing_out(app.data_dir()))
    (void)app.tasks().spawn([&app](std::stop_token) { finish_sign_out(app); });
  if (session) {
    // A database that found damage writes nothing more: the start says so, and offers the way out.
    std::lock_guard l(st.damage_mutex);
    if (st.damage && st.damage->first == session->state.get()) return fail(st.damage->second);
  }
  StatusInfo info;
  if (session) {
    // The key never changes; a send waiting on the network does not hold the answer up.
    const crypto::Bytes key = [&] {
      if (auto committed = session->state->committed.read()) return committed->mls_key;
      std::lock_guard lock(session->state->lock);
      return session->state->state.mls->signature_public_key();
    }();
    std::string fingerprint = zolt_proto::grouped_code(key);
    info.signed_in = true;
    info.account = zolt_client::user_id_or_empty(session->device_id);
    info.device = session->device_id;
    info.fingerprint = std::move(fingerprint);
    info.older_copy = session->state->older_copy.load();
  }
  info.insecure_storage = st.insecure_storage.load();
  info.api = app.config().api;
  return info;
}

Result<Null> commands::sign_in(const Call& call, SignInArgs& args) {
  std::string& password = args.password.text;
  App& app = call.app;
  AppState& st = app.state();
  std::optional<Session> installed;
  Result<Null> answer = Null{};
  {
    std::lock_guard lock(st.session_mutex);
    auto run = [&]() -> std::expected<Session, Failure> {
      if (st.session || st.read_ahead) return std::unexpected("already signed in");
      const std::string home(zolt_client::text::trim(args.home));
      const std::string username(zolt_client::text::trim(args.username));
      // Checked before anything is sent: the password goes to no address but a home's.
      if (!zolt_proto::check_home(home)) return std::unexpected(home + " is not a home domain");
      const std::filesystem::path dir = app.data_dir();
      // A sign-out or a move aside that the end of the program cut short is finished first.
      finish_sign_out(app);
      if (kept::moving_aside(dir))
        if (auto moved = kept::move_state_aside(dir); !moved) return fail(std::move(moved.error()));
      // A stored state that could not be restored: the person signs out first, and the password
      // is not sent for an enrolment that would be refused.
      if (zolt_client::state_stored(dir))
        return fail(Failure(std::string(zolt_client::kAlreadySignedIn), kAlreadySignedInCode));
      auto key = vault::load_or_create_key(dir, app.keys());
      if (!key) return std::unexpected(std::move(key.error()));
      st.insecure_storage.store(key->insecure);
      const zolt_client::net::Config config = app.config();
      const zolt_client::net::HttpClient http = zolt_client::net::api_http_client();
      auto token = zolt_client::home_login(http, config, home, username, password);
      wipe(password);
      if (!token) return fail(std::move(token.error()));
      auto enrolled = zolt_client::enroll_device(config, dir, home, *token, args.label, key->bytes);
      wipe(*token);
      if (!enrolled) return fail(std::move(enrolled.error()));
      if (auto kept = attach_age_proof(app, *enrolled, key->insecure); !kept)
        return fail(std::move(kept.error()));
      return std::move(*enrolled);
    };
    auto session = run();
    if (session) {
      st.session = *session;
      installed = std::move(*session);
    } else {
      answer = fail(std::move(session.error()));
    }
  }
  wipe(password);
  if (installed) start_background_tasks(app, *installed);
  return answer;
}

Result<Null> commands::sign_out(const Call& call, NoArgs&) {
  App& app = call.app;
  AppState& st = app.state();
  const std::filesystem::path dir = app.data_dir();
  // Held to the end, not only while the session is taken out: a `status` in between would
  // otherwise restore the state this command is about to delete.
  std::lock_guard session_lock(st.session_mutex);
  auto taken = take_signed_in(app, kept::Leaving::erase);
  if (!taken) return fail(std::move(taken.error()));
  std::optional<Session> session = std::move(*taken);
  if (!session) {
    // Nothing to mark: the step is told and the loops end all the same.
    app.sign_out_step("marked");
    st.generation.fetch_add(1);
  }

  std::expected<void, Error> outcome;
  if (session) {
    SignedOut out = sign_out_session(app, *session, kept::Leaving::erase);
    if (!out.server) outcome = std::unexpected(std::move(out.server.error()));
    if (!out.local) outcome = std::unexpected(std::move(out.local.error()));
  } else if (kept::signing_out(dir)) {
    finish_sign_out(app);
  } else {
    // A state that could not be opened is never erased before the person chose: it is kept
    // aside, with the key that opens it. With nothing to keep, the key goes.
    auto moved = kept::move_state_aside(dir);
    if (!moved) outcome = std::unexpected(std::move(moved.error()));
    if (moved && !*moved) vault::remove_key(dir, app.keys());
  }
  session.reset();
  app.push().reset_on_sign_out();
  if (!outcome) return fail(std::move(outcome.error()));
  return Null{};
}

Result<KeptAside> commands::keep_aside(const Call& call, NoArgs&) {
  App& app = call.app;
  AppState& st = app.state();
  const std::filesystem::path dir = app.data_dir();
  std::lock_guard session_lock(st.session_mutex);
  // A signed-in device signs out, its state kept aside rather than erased.
  auto session = take_signed_in(app, kept::Leaving::keep);
  if (!session) return fail(std::move(session.error()));
  std::expected<std::optional<std::filesystem::path>, Error> moved;
  if (*session) {
    SignedOut out = sign_out_session(app, **session, kept::Leaving::keep);
    app.push().reset_on_sign_out();
    // The server's refusal is the log's: the state is aside all the same.
    if (!out.server)
      zolt_client::log::warn("app::lib", "keep aside: the server: " + to_text(out.server.error()));
    moved = std::move(out.local);
  } else {
    finish_sign_out(app);
    moved = kept::move_state_aside(dir);
  }
  if (!moved) return fail(std::move(moved.error()));
  KeptAside answer;
  if (*moved) answer.folder = (*moved)->string();
  return answer;
}

void restore_ahead(App& app) {
  (void)app.tasks().spawn([&app](std::stop_token) {
    AppState& st = app.state();
    std::lock_guard lock(st.session_mutex);
    if (st.session || st.read_ahead) return;
    auto restored = restore(app);
    if (restored && *restored) st.read_ahead = std::move(**restored);
  });
}

void start_background_tasks(App& app, const Session& session) {
  AppState& st = app.state();
  {
    // Damage the database finds (now, or already) is kept for `status` and told to the page.
    std::lock_guard lock(session.state->lock);
    if (session.state->state.file)
      zolt_client::on_state_damage(*session.state->state.file,
                                   [&app, weak = std::weak_ptr<AppState>(app.state_handle()),
                                    key = static_cast<const void*>(session.state.get())](const Error& e) {
                                     auto shared = weak.lock();
                                     if (!shared) return;
                                     std::lock_guard l(shared->damage_mutex);
                                     if (shared->closed) return;
                                     shared->damage.emplace(key, e);
                                     const Failure f(e);
                                     std::string payload;
                                     StorageEvent{std::string(f.code()), f.text()}.serialize(payload);
                                     app.emit(kStorageEvent, std::move(payload));
                                   });
  }
  const std::uint64_t generation = st.generation.fetch_add(1) + 1;
  // The push registration catches up with the new session once the window shell has started.
  if (app.push().handle_recorded()) push::start_sync(app);
  if (!app.runs_sync_loop()) return;
  // A loop that cannot start (the program is closing) has nothing to do.
  (void)app.tasks().spawn([&app, session, generation](std::stop_token stop) {
    auto desktop = loop_desktop(app, session.client);
    zolt_client::LoopContext context;
    context.host = desktop.get();
    context.session = session;
    context.generation = generation;
    context.current = &app.state().generation;
    context.fast_until = &app.state().fast_until;
    context.wake = &app.state().poll_wake;
    context.notices =
        std::make_shared<zolt_client::NoticeJournal>(app.data_dir() / zolt_client::kNoticeJournalName);
    // The outbox uploader, a task of its own; what fails for good reaches the page as an alert.
    context.start_uploader = [&app](const zolt_client::state::ClientHandle& handle) {
      const bool spawned = app.tasks().spawn([&app, handle](std::stop_token) {
        auto page = loop_desktop(app);
        zolt_client::outbox::worker(
            handle, [&](std::vector<zolt_client::ClientEvent> events) { page->events(events); });
      });
      if (!spawned && handle.uploader) handle.uploader->store(false);
    };
    context.start_task = [&app](std::function<void()> job) {
      return app.tasks().spawn([job = std::move(job)](std::stop_token) { job(); });
    };
    // Rings whose time is up, after every successful round.
    context.after_round.push_back(
        [](const zolt_client::state::ClientHandle& handle) { return zolt_client::calls::tick(handle); });
    zolt_client::run_sync_loop(std::move(context), std::move(stop));
  });
}

}  // namespace app
