// The commands at the edge of the desktop: the shared item waiting for the page, text shares,
// the clipboard's files, note capture (the page records in the window) and GIF media.
#include "app/desktop_in/deliver.hpp"
#include "app/lib/app.hpp"
#include "app/rich/commands.hpp"
#include "app/rich/gifs.hpp"
#include "app/rich/stage.hpp"

namespace app {

namespace {

constexpr std::string_view kRecordsInWindow = "this platform records in the window";

}  // namespace

Result<commands::JsonText> commands::share_pending(const Call& call, NoArgs&) {
  // Nobody to send it: the share waits for the sign-in, its staged files with it.
  if (!call.app.state().current_session()) return JsonText{"null"};
  auto taken = call.app.pending_share().take();
  if (!taken) return JsonText{"null"};
  return JsonText{jsonrec::to_string(*taken)};
}

Result<bool> commands::text_share(const Call&, TextShareArgs&) {
  return false;
}

Result<bool> commands::share_ui_available(const Call& call, NoArgs&) {
  return call.app.platform().has_share_ui();
}

Result<std::uint64_t> commands::clipboard_files(const Call& call, NoArgs&) {
  App& app = call.app;
  // A clipboard that cannot be read holds no files.
  auto files = app.platform().clipboard_files();
  if (!files) return 0;
  return desktop_in::deliver(app, *files, share::ShareSource::paste);
}

Result<commands::JsonText> commands::note_capture(const Call&, NoArgs&) {
  return JsonText{R"({"engine":"webview","voice":true,"video":true,"why":null})"};
}

Result<Null> commands::note_rec_start(const Call&, NoteRecStartArgs&) {
  return fail(std::string(kRecordsInWindow));
}

Result<Null> commands::note_rec_stop(const Call&, NoteRecStopArgs&) {
  return fail(std::string(kRecordsInWindow));
}

Result<Binary> commands::gif_media(const Call&, Session& session, GifMediaArgs& args) {
  auto media = gifs::media(*session.client, args.path);
  if (!media) return fail(std::move(media.error()));
  return Binary(media->bytes);
}

}  // namespace app
