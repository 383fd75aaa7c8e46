// The commands at the edge of the desktop: the shared item waiting for the page, text shares,
// the clipboard's files, note capture (the page records in the window) and GIF media.
#include <fcntl.h>
#include <sys/stat.h>

#include "app/lib/commands.hpp"
#include "app/rich/gifs.hpp"
#include "app/rich/stage.hpp"

namespace app {

namespace {

constexpr std::string_view kRecordsInWindow = "this platform records in the window";
constexpr std::string_view kShareEvent = "zolt://share";

}  // namespace

Result<commands::JsonText> commands::share_pending(const Call& call, NoArgs&) {
  auto taken = call.app.pending_share().take();
  if (!taken) return JsonText{"null"};
  return JsonText{jsonrec::to_string(*taken)};
}

Result<bool> commands::text_share(const Call&, TextShareArgs&) {
  return false;
}

Result<Null> commands::clipboard_files(const Call& call, NoArgs&) {
  App& app = call.app;
  auto files = app.platform().clipboard_files();
  if (!files) return fail(std::move(files.error()));
  share::SharePayload payload;
  payload.source = share::ShareSource::paste;
  for (const auto& path : *files) {
    if (payload.items.size() == share::kMaxItems) break;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    zolt_client::attachments::Fd file(fd);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto staged = rich::stage_file(app.stage(), std::move(file), path.filename().string(), "",
                                   static_cast<std::uint64_t>(st.st_size));
    if (staged) payload.items.push_back(std::move(*staged));
  }
  if (payload.items.empty()) return Null{};
  app.pending_share().put(std::move(payload));
  app.emit(kShareEvent, "null");
  return Null{};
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
  return Binary{crypto::to_secret(media->bytes)};
}

}  // namespace app
