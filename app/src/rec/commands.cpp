// The recording commands: the slot and table of the process's recordings (rec.cpp), the page's
// events and the save dialog of the platform.
#include "app/rec/commands.hpp"

#include <nlohmann/json.hpp>

#include "app/lib/app.hpp"
#include "app/lib/host.hpp"
#include "app/rec/rec.hpp"

namespace app {

namespace {

// The callback holds a reference to app, so it must not outlive it. An empty list sends no event.
rec::Recordings::Emit page_events(App& app) {
  return [&app](const std::vector<zolt_client::ClientEvent>& events) {
    if (!events.empty()) app.emit(kEventsEvent, zolt_client::events_json(events));
  };
}

// A missing session becomes an empty optional, not an error: start and finish refuse it
// themselves, while cancel still discards the recording.
std::optional<Session> signed_in(App& app) {
  auto s = app.state().current_session();
  if (!s) return std::nullopt;
  return std::move(*s);
}

}  // namespace

Result<commands::JsonText> commands::call_rec_start(const Call& call, RecStartArgs& args) {
  App& app = call.app;
  auto started = app.recordings().start(signed_in(app), args.call, args.mime, rec::recordings_dir(app),
                                        page_events(app));
  if (!started) return fail(std::move(started.error()));
  return JsonText{started->json()};
}

Result<Null> commands::call_rec_chunk(const Call& call, NoArgs&) {
  // The chunk is the raw request body and its token travels in a header, which is why the command
  // has no arguments.
  auto pushed = call.app.recordings().push_chunk(call.raw, rec::recordings_dir(call.app));
  if (!pushed) return fail(std::move(pushed.error()));
  return Null{};
}

Result<commands::JsonText> commands::call_rec_finish(const Call& call, RecTokenArgs& args) {
  App& app = call.app;
  auto size = app.recordings().finish(signed_in(app), args.token, page_events(app));
  if (!size) return fail(std::move(size.error()));
  // A plain decimal number is already valid JSON.
  return JsonText{std::to_string(*size)};
}

Result<Null> commands::call_rec_cancel(const Call& call, RecTokenArgs& args) {
  App& app = call.app;
  // Succeeds for an unknown token too, so cancelling twice is harmless.
  app.recordings().cancel(signed_in(app), args.token, page_events(app));
  return Null{};
}

Result<commands::JsonText> commands::call_rec_save(const Call& call, RecSaveArgs& args) {
  App& app = call.app;
  rec::Recordings& recordings = app.recordings();
  // Taking the entry out makes this call its owner: a second save of the token meanwhile finds
  // nothing.
  auto entry = recordings.take_finished(args.token);
  if (!entry) return fail(std::string(rec::kNoSuchRecording));
  auto type = rec::extension_for_mime(entry->mime);
  // Dropped here: the key is wiped, the unreadable file waits for the start-up clean-up.
  if (!type) return fail(std::string("unknown recording type"));
  const std::string name = rec::suggested_name(args.name, type->extension);
  auto chosen = app.platform().save_file_as(name, {rec::kind_label(type->mime), {type->extension}});
  // Two outcomes share this branch: the dialog failed, or the person chose no file, answered with
  // null. Both put the recording back so that it can be saved later.
  if (!chosen || !*chosen) {
    recordings.put_back(args.token, std::move(*entry));
    if (!chosen) return fail(std::move(chosen.error()));
    return JsonText{"null"};
  }
  const std::filesystem::path target = **chosen;
  if (auto written = rec::write_recording(entry->sealed, target); !written) {
    recordings.put_back(args.token, std::move(*entry));
    return fail(std::move(written.error()));
  }
  // The sealed file goes only after the decrypted copy is in place; until then it is the one to
  // retry from.
  zolt_client::recording::delete_(std::move(entry->sealed));
  return JsonText{nlohmann::json("Saved to " + target.string()).dump()};
}

}  // namespace app
