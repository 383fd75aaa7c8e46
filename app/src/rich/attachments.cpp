// The attachment commands: staging picked files and pasted bytes, staged reads, the staged send
// with its upload progress, fetching and decrypted reads, saving, sharing and deleting on this
// device. Reads and copies hold the client-state lock only to look the attachment up; files are
// decrypted on the blocking pool.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include "app/rich/commands.hpp"
#include "app/rich/media.hpp"
#include "app/rich/stage.hpp"
#include "app/rich/transfer.hpp"
#include "app/share/out.hpp"
#include "zolt_client/attachments/clean.hpp"
#include "zolt_client/attachments/download.hpp"
#include "zolt_client/attachments/format.hpp"
#include "zolt_client/attachments/store.hpp"
#include "zolt_client/messaging/outbox.hpp"
#include "zolt_client/rich_send/keep.hpp"
#include "zolt_client/rich_send/send_file.hpp"
#include "zolt_client/state/helpers.hpp"

namespace app {

namespace fs = std::filesystem;
namespace att = zolt_client::attachments;
using zolt_client::Error;

zolt_client::attachments::Progress rich::transfer_reporter(App& app, std::string tag, TransferDir dir) {
  return [&app, tag = std::move(tag), dir](std::uint64_t done, std::uint64_t total) {
    app.emit(kTransferEvent, jsonrec::to_string(TransferProgress{tag, dir, done, total}));
  };
}

namespace {

// A staged file read for a send: at explicit offsets, so staged reads meanwhile neither see nor
// move its position.
class StagedFileSource final : public att::ByteSource {
 public:
  explicit StagedFileSource(std::shared_ptr<att::Fd> fd) : fd_(std::move(fd)) {}
  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer) override {
    auto got = att::pread_full(fd_->get(), buffer, pos_);
    if (got) pos_ += *got;
    return got;
  }

 private:
  std::shared_ptr<att::Fd> fd_;
  std::uint64_t pos_ = 0;
};

// An optional base64 argument: none when absent or empty, "bad data" when not canonical.
std::expected<std::optional<crypto::Bytes>, std::string> optional_bytes(
    const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::optional<crypto::Bytes>{};
  auto bytes = rich::decode_b64(*text);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::optional<crypto::Bytes>(std::move(*bytes));
}

std::uint64_t window(std::uint64_t len) {
  return std::min(len, rich::kMaxReadWindow);
}

// The window of the attachment decrypted straight into the answer: the bytes from `offset` to the
// smaller of the window limit and the plaintext's end, none past it.
Result<Binary> decrypted_window(std::pair<zolt_client::Attachment, fs::path> copy, std::uint64_t offset,
                                std::uint64_t len) {
  const std::uint64_t size = copy.first.size;
  Binary out =
      Binary::sized(offset >= size ? 0 : static_cast<std::size_t>(std::min(window(len), size - offset)));
  auto read = att::read_window_into(std::move(copy.first), std::move(copy.second), offset, out.bytes());
  if (!read) return fail(std::move(read.error()));
  return out;
}

std::expected<std::pair<zolt_client::Attachment, fs::path>, Error> source_of(
    const Session& session, const commands::AttachmentOutArgs& a) {
  auto found = a.saved ? rich::saved_copy(session, a.id) : att::local_copy(session, a.conversation, a.id);
  if (!found) return found;
  std::error_code ec;
  if (!fs::is_regular_file(found->second, ec))
    return std::unexpected(
        Error::marked(Error::invalid("this attachment has not been downloaded"), Error::Mark::NotDownloaded));
  return found;
}

// A conversation attachment is fetched first (progress under "dl-{id}"); a saved one is held.
std::expected<void, Error> fetched(App& app, const Session& session, const commands::AttachmentOutArgs& a) {
  if (a.saved) return {};
  return att::download(session, a.conversation, a.id,
                       rich::transfer_reporter(app, rich::download_tag(a.id), rich::TransferDir::down));
}

// Writes the decrypted attachment to `target` through a new file beside it, renamed over the
// target only once every byte is written, checked against the attachment's size and on disk: a
// failure leaves a file already there as it was.
std::expected<void, Error> write_plaintext(const zolt_client::Attachment& a, const fs::path& source,
                                           const fs::path& target) {
  const fs::path temp =
      target.parent_path() / ("." + target.filename().string() + "." + zolt_client::random_hex(4) + ".part");
  // Owner-only, like the share-out copies: the plaintext of an end-to-end encrypted file.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(att::io_error(att::errno_text()));
  const int keep = ::dup(fd);
  auto cleanup = [&](Error e) -> std::expected<void, Error> {
    if (keep >= 0) ::close(keep);
    std::error_code ec;
    fs::remove(temp, ec);
    return std::unexpected(std::move(e));
  };
  auto copied = att::copy_plaintext(a, source, std::make_unique<att::FileSink>(att::Fd(fd)));
  if (!copied) return cleanup(std::move(copied.error()));
  if (*copied != a.size) return cleanup(att::io_error(std::string(att::kGotShorter)));
  if (keep < 0 || ::fsync(keep) != 0) return cleanup(att::io_error(att::errno_text()));
  ::close(keep);
  std::error_code ec;
  fs::rename(temp, target, ec);
  if (ec) {
    std::error_code ignored;  // the rename's reason is the one to tell
    fs::remove(temp, ignored);
    return std::unexpected(att::io_error(ec.message()));
  }
  return {};
}

}  // namespace

Result<commands::JsonText> commands::attachment_pick(const Call& call, NoArgs&) {
  App& app = call.app;
  auto chosen = app.platform().open_file();
  if (!chosen) return fail(std::move(chosen.error()));
  if (!*chosen) return JsonText{"null"};
  const fs::path& path = **chosen;
  // Only regular files have a length to stage; a folder, a pipe, a socket or a device is refused as
  // the system does, before anything opens it: opening a pipe waits for a writer for good.
  auto not_a_file = [](const struct stat& st) {
    return std::string(std::strerror(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(att::errno_text());
  if (!S_ISREG(st.st_mode)) return fail(not_a_file(st));
  // Without waiting, should the name have become a pipe since; checked again on what opened.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(att::errno_text());
  att::Fd file(fd);
  if (::fstat(file.get(), &st) != 0) return fail(att::errno_text());
  if (!S_ISREG(st.st_mode)) return fail(not_a_file(st));
  std::string name = path.filename().string();
  if (name.empty()) name = "file";
  auto staged =
      rich::stage_file(app.stage(), std::move(file), name, "", static_cast<std::uint64_t>(st.st_size));
  if (!staged) return fail(std::move(staged.error()));
  return JsonText{jsonrec::to_string(*staged)};
}

Result<rich::StagedAttachment> commands::attachment_stage_bytes(const Call& call, StageBytesArgs& args) {
  auto staged = rich::stage_bytes(call.app.stage(), args.name, args.mime, args.data);
  if (!staged) return fail(std::move(staged.error()));
  return std::move(*staged);
}

Result<Binary> commands::attachment_staged_read(const Call& call, StagedReadArgs& args) {
  auto bytes = rich::read_staged(call.app.stage(), args.token, args.offset, args.len);
  if (!bytes) return fail(std::move(bytes.error()));
  return Binary(*bytes);
}

Result<Null> commands::attachment_unstage(const Call& call, TokenArgs& args) {
  call.app.stage().remove(args.token);
  return Null{};
}

}  // namespace app

namespace app::rich {

struct StagedSend {
  std::promise<Result<zolt_client::Message>> done;
  std::shared_future<Result<zolt_client::Message>> outcome = done.get_future().share();
};

}  // namespace app::rich

namespace app {

namespace {

Result<zolt_client::Message> send_staged(App& app, Session& session, rich::StageEntry& entry,
                                         commands::AttachmentSendArgs& args);

}  // namespace

Result<zolt_client::Message> commands::attachment_send(const Call& call, Session& session,
                                                       AttachmentSendArgs& args) {
  App& app = call.app;
  auto entry = app.stage().take(args.token);
  if (!entry) return fail(std::move(entry.error()));
  // One send of the file into a conversation at a time: a second one meanwhile (a double press,
  // two pages) answers with what the first one came to, and nothing is sent twice.
  std::shared_ptr<rich::StagedSend> mine;
  std::shared_ptr<rich::StagedSend> theirs;
  {
    std::lock_guard lock((*entry)->sends_lock);
    auto& slot = (*entry)->sends[args.conversation];
    if (slot)
      theirs = slot;
    else
      slot = mine = std::make_shared<rich::StagedSend>();
  }
  if (theirs) return theirs->outcome.get();
  Result<zolt_client::Message> answer = send_staged(app, session, **entry, args);
  {
    std::lock_guard lock((*entry)->sends_lock);
    (*entry)->sends.erase(args.conversation);
  }
  mine->done.set_value(answer);
  return answer;
}

namespace {

Result<zolt_client::Message> send_staged(App& app, Session& session, rich::StageEntry& staged,
                                         commands::AttachmentSendArgs& args) {
  auto* entry = &staged;
  att::Outgoing out;
  {
    std::lock_guard lock(entry->lock);
    const rich::StagedFile& f = entry->file;
    if (const auto* held = std::get_if<crypto::SecretBytes>(&f.data))
      out.source = std::make_unique<att::MemorySource>(*held);
    else
      out.source = std::make_unique<StagedFileSource>(std::get<std::shared_ptr<att::Fd>>(f.data));
    out.file.name = f.name;
    out.file.mime = f.mime;
    out.file.size = f.size;
  }
  auto thumb = optional_bytes(args.thumb);
  if (!thumb) return fail(std::move(thumb.error()));
  auto wave = optional_bytes(args.wave);
  if (!wave) return fail(std::move(wave.error()));
  out.conversation = args.conversation;
  out.file.caption = args.caption;
  out.file.thumb = std::move(*thumb);
  out.file.w = args.w;
  out.file.h = args.h;
  out.file.dur = args.dur;
  out.file.note = args.note;
  out.file.wave = std::move(*wave);
  out.reply_to = args.reply_to;
  auto sent =
      zolt_client::rich_send::send_file(session, std::move(out), &zolt_client::outbox::send_claimed,
                                        rich::transfer_reporter(app, args.tag, rich::TransferDir::up));
  if (!sent) return fail(std::move(sent.error()));
  if (!args.keep.value_or(false)) app.stage().remove(args.token);
  return rich::without_key(std::move(*sent));
}

}  // namespace

Result<Null> commands::attachment_fetch(const Call& call, Session& session, MessageRefArgs& args) {
  auto done =
      att::download(session, args.conversation, args.id,
                    rich::transfer_reporter(call.app, rich::download_tag(args.id), rich::TransferDir::down));
  if (!done) return fail(std::move(done.error()));
  return Null{};
}

Result<Binary> commands::attachment_read(const Call&, Session& session, AttachmentReadArgs& args) {
  auto local = att::local_copy(session, args.conversation, args.id);
  if (!local) return fail(std::move(local.error()));
  return decrypted_window(std::move(*local), args.offset, args.len);
}

Result<Binary> commands::saved_attachment_read(const Call&, Session& session, SavedReadArgs& args) {
  auto saved = rich::saved_copy(session, args.id);
  if (!saved) return fail(std::move(saved.error()));
  std::error_code ec;
  if (!fs::exists(saved->second, ec))
    return fail(
        Error::marked(Error::invalid("this attachment has not been downloaded"), Error::Mark::NotDownloaded));
  return decrypted_window(std::move(*saved), args.offset, args.len);
}

Result<commands::JsonText> commands::attachment_save(const Call& call, Session& session,
                                                     AttachmentOutArgs& args) {
  App& app = call.app;
  if (auto got = fetched(app, session, args); !got) return fail(std::move(got.error()));
  auto chosen = app.platform().save_file(att::safe_file_name(args.name));
  if (!chosen) return fail(std::move(chosen.error()));
  if (!*chosen) return JsonText{"null"};
  const fs::path target = **chosen;
  auto source = source_of(session, args);
  if (!source) return fail(std::move(source.error()));
  if (auto written = write_plaintext(source->first, source->second, target); !written)
    return fail(std::move(written.error()));
  return JsonText{nlohmann::json("Saved to " + target.string()).dump()};
}

Result<std::string> commands::attachment_share(const Call& call, Session& session, AttachmentOutArgs& args) {
  App& app = call.app;
  // Without a Share UI the share step can only fail: nothing is fetched or decrypted for it.
  if (!app.platform().has_share_ui()) return fail(std::string(rich::kNoShareUi));
  if (auto got = fetched(app, session, args); !got) return fail(std::move(got.error()));
  // A folder of its own in the share-out folder, holding the copy under the cleaned name.
  auto place = share::share_out_path(app, args.name);
  if (!place) return fail(std::move(place.error()));
  const fs::path copy = *place;
  auto drop_folder = [folder = copy.parent_path()] {
    std::error_code e;
    fs::remove_all(folder, e);
  };
  auto source = source_of(session, args);
  if (!source) {
    drop_folder();
    return fail(std::move(source.error()));
  }
  if (auto written = write_plaintext(source->first, source->second, copy); !written) {
    drop_folder();
    return fail(std::move(written.error()));
  }
  auto shared = app.platform().share_file(copy, args.name);
  if (!shared) {
    drop_folder();
    return fail(std::move(shared.error()));
  }
  // The copy goes once the Share UI has had time to hand it on, or at shutdown.
  share::delete_later(app, copy);
  return std::move(*shared);
}

Result<Null> commands::delete_local(const Call&, Locked& locked, MessageRefArgs& args) {
  if (auto done = zolt_client::rich_send::delete_local(locked.state, args.conversation, args.id); !done)
    return fail(std::move(done.error()));
  return Null{};
}

}  // namespace app
