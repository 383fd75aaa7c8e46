/*
 * Takes an outgoing attachment from its first checks to a queued upload and hands it on for
 * sending. The input is checked first, then the file is sealed into a temporary file in the
 * attachments folder, and its key, digest and facts are recorded in the session state. The state
 * lock is held briefly before and after sealing but not during it, so a large file does not block
 * other users of the state. The work on the outbox itself is done through the caller's
 * OutboxSteps.
 */
#include "zolt_client/attachments/prepare.hpp"

#include "zolt_client/attachments/checks.hpp"
#include "zolt_client/attachments/clean.hpp"
#include "zolt_client/attachments/facts.hpp"
#include "zolt_client/attachments/format.hpp"
#include "zolt_client/attachments/store.hpp"
#include "zolt_client/base/folders.hpp"
#include "zolt_client/base/text.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_proto/encoding.hpp"

namespace zolt_client::attachments {

namespace fs = std::filesystem;

namespace {

Error invalid(std::string text) {
  return Error::invalid(std::move(text));
}

}  // namespace

// Settles the cases in turn: without a note a waveform is refused, a gif may not have one either,
// and any other note needs a duration. Only a voice note gets as far as returning a waveform,
// encoded as base64.
std::expected<CheckedNote, Error> check_note(const OutgoingAttachment& out) {
  const std::string mime = clean_mime(out.mime);
  const std::string wave_text =
      "a waveform is 1 to " + std::to_string(kMaxWaveSamples) + " samples of a voice message";
  if (!out.note) {
    if (out.wave) return std::unexpected(invalid("a waveform belongs to a voice message"));
    return CheckedNote{};
  }
  const std::string& note = *out.note;
  if (!note_fits(note, mime))
    return std::unexpected(invalid("a " + note + " message cannot be a " + mime + " file"));
  // Returns before the duration check, so a gif's `dur` is neither required nor looked at.
  if (note == "gif") {
    if (out.wave) return std::unexpected(invalid(wave_text));
    return CheckedNote{"gif", std::nullopt};
  }
  // Both ends are allowed, 1 and kMaxNoteMs; dividing by 60000 turns milliseconds into the minutes
  // shown in the message.
  if (!out.dur || *out.dur < 1 || *out.dur > kMaxNoteMs)
    return std::unexpected(invalid("voice and video messages are 1 ms to " +
                                   std::to_string(kMaxNoteMs / 60000) + " minutes long"));
  if (!out.wave) return CheckedNote{note, std::nullopt};
  // The waveform itself is optional, but one that is present must belong to a voice note and hold
  // 1 to kMaxWaveSamples samples.
  if (note != "voice" || out.wave->empty() || out.wave->size() > kMaxWaveSamples)
    return std::unexpected(invalid(wave_text));
  return CheckedNote{"voice", zolt_proto::b64_encode(*out.wave)};
}

std::expected<Message, Error> prepare_upload(const state::ClientHandle& session, Outgoing out,
                                             const OutboxSteps& steps, const Progress& progress) {
  const OutgoingAttachment& file = out.file;
  // These checks come before any folder or file is made, so refused input leaves nothing on disk.
  // The shift by 20 turns bytes into MiB.
  if (file.size < 1 || file.size > kMaxAttachmentBytes)
    return std::unexpected(
        invalid("attachments are 1 byte to " + std::to_string(kMaxAttachmentBytes >> 20) + " MiB"));
  if (file.caption && file.caption->size() > kMaxCaptionBytes)
    return std::unexpected(invalid("captions are at most " + std::to_string(kMaxCaptionBytes) + " bytes"));
  auto note = check_note(file);
  if (!note) return std::unexpected(std::move(note.error()));
  if (file.thumb && (file.thumb->size() > kMaxThumbBytes || !sniff_image(*file.thumb)))
    return std::unexpected(invalid("thumbnail too large or not an image"));

  fs::path store;
  std::optional<std::uint64_t> ttl;
  {
    // What sealing needs is copied out here, because `state` may only be used under the lock. A
    // conversation that is not found leaves ttl empty.
    std::lock_guard lock(session.state->lock);
    const State& state = session.state->state;
    if (auto ok = steps.check_can_post(state, out.conversation); !ok)
      return std::unexpected(std::move(ok.error()));
    store = attachments_dir(state);
    if (auto it = state.conversations.find(out.conversation); it != state.conversations.end())
      ttl = it->second.ttl;
  }
  std::error_code ec;
  zolt_client::make_private_folders(store, ec);
  if (ec) return std::unexpected(io_error(ec.message()));

  // A random name keeps uploads prepared at the same time apart; seal_file truncates whatever
  // already has its path.
  const std::string tmp = ".up-" + random_hex(8);
  auto sealed = seal_job(std::move(out.source), file.size, store / tmp);
  if (!sealed) {
    // Sealing may fail after the file was created and partly written. The result of the removal is
    // ignored, so the caller gets the sealing error.
    fs::remove(store / tmp, ec);
    return std::unexpected(std::move(sealed.error()));
  }

  PendingUpload up;
  // Runs first, so the fields assigned below win over whatever it sets.
  copy_file_facts(file, up);
  up.tmp = tmp;
  up.key = zolt_proto::b64_encode(sealed->key);
  up.digest = sealed->digest;
  up.ct = sealed->ct;
  up.name = safe_file_name(file.name);
  up.mime = clean_mime(file.mime);
  if (up.caption && text::is_blank(*up.caption)) up.caption.reset();
  up.forwarded = out.forwarded;
  up.ttl = ttl;
  up.note = std::move(note->note);
  up.wave = std::move(note->wave);
  sealed = std::unexpected(Error::invalid(""));  // the raw key is zeroed here, only its base64 stays

  const std::string item = random_hex(8);
  {
    std::lock_guard lock(session.state->lock);
    if (auto added =
            steps.add_upload(session.state->state, item, out.conversation, out.reply_to, std::move(up));
        !added)
      return std::unexpected(std::move(added.error()));
  }
  // The lock ended with the block above, so sending starts without it; the item id is what ties
  // this call to the upload just added.
  return steps.send_item(session, item, progress);
}

}  // namespace zolt_client::attachments
