// Outgoing attachment preparation: the description's checks, sealing into the store and the
// pending upload handed to the outbox, with the messaging core's steps played by the test.

#include "zolt_client/attachments/prepare.hpp"

#include <gtest/gtest.h>

#include "support.hpp"
#include "zolt_client/attachments/store.hpp"

namespace files_test {
namespace {

namespace att = zolt_client::attachments;
using zolt_client::Error;
using zolt_client::Message;
using zolt_client::PendingUpload;

// Fixture that drives prepare_upload without a server: the three outbox steps are lambdas that
// record what they receive in queued and sent_item. They capture this, so steps must not be used
// once the fixture is gone.
class Prepare : public ::testing::Test {
 protected:
  void SetUp() override {
    session.device_id = "me@zolt.test/laptop";
    session.state = std::make_shared<zolt_client::SharedState>();
    session.state->state.file = zolt_client::StateFile::create(dir.path(), crypto::Bytes(32, 1));
    // The first test expects this ttl in the pending upload; LimitsThatPassAndBlankCaptions erases
    // the entry and expects an upload without a ttl.
    session.state->state.conversations["c"].ttl = 86400;
    steps.check_can_post = [](const zolt_client::State&,
                              std::string_view conv) -> std::expected<void, Error> {
      if (conv == "archived")
        return std::unexpected(
            Error::invalid("this conversation is archived (read-only); unarchive it to post"));
      return {};
    };
    steps.add_upload = [this](zolt_client::State&, std::string item, std::string conv,
                              std::optional<std::string> reply,
                              PendingUpload up) -> std::expected<void, Error> {
      // The refusal returns before queued is written, so a refused item leaves queued as it was.
      if (outbox_full) return std::unexpected(Error::invalid("too many unsent messages"));
      queued = {item, conv, reply, up};
      return {};
    };
    steps.send_item = [this](const zolt_client::state::ClientHandle&, std::string item,
                             const att::Progress&) -> std::expected<Message, Error> {
      // The item comes back as the message id, so a test can tell that prepare_upload used one
      // item for both steps and returned this step's message.
      sent_item = item;
      Message m;
      m.id = item;
      return m;
    };
  }

  std::expected<Message, Error> send(att::OutgoingAttachment file, crypto::Bytes plain,
                                     std::string conv = "c") {
    // The reply "r1" and the final true are the same for each send; the first test finds them
    // again as the queued reply and the forwarded flag.
    att::Outgoing out{conv, source_of(plain), std::move(file), std::string("r1"), true};
    return att::prepare_upload(session, std::move(out), steps, {});
  }
  std::vector<std::string> store_names() const {
    std::vector<std::string> out;
    std::error_code ec;
    // The error_code form turns a missing folder into an empty list instead of an exception, so
    // the check also works when a refusal came before the folder was made.
    for (const auto& e : std::filesystem::directory_iterator(att::attachments_dir(session.state->state), ec))
      out.push_back(e.path().filename().string());
    return out;
  }

  TempDir dir;
  zolt_client::state::ClientHandle session;
  att::OutboxSteps steps;
  bool outbox_full = false;
  struct Queued {
    std::string item, conversation;
    std::optional<std::string> reply;
    PendingUpload upload;
  };
  // Set by an accepted add_upload and not reset between sends, so after several sends it holds the
  // last accepted one.
  std::optional<Queued> queued;
  std::string sent_item;
};

// The name carries a parent path and the type a leading space, capitals and a parameter, so
// preparation has to reduce them to "Report.pdf" and "application/pdf". The size is just the
// declared one: the bytes go to send separately and may differ in length.
att::OutgoingAttachment file_of(std::uint64_t size) {
  att::OutgoingAttachment f;
  f.name = "../Report.pdf";
  f.mime = " Application/PDF; x=y";
  f.size = size;
  return f;
}

TEST_F(Prepare, SealsQueuesAndHandsTheItemToTheOutbox) {
  const crypto::Bytes plain = pattern(300000);
  auto f = file_of(plain.size());
  f.caption = "page 2";
  // FF D8 FF is how a JPEG starts, which is enough to be accepted as a thumbnail; the test needs
  // no decodable picture.
  f.thumb = crypto::Bytes{0xFF, 0xD8, 0xFF, 0xE0};
  f.w = 640;
  auto sent = send(f, plain);
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_TRUE(queued);
  EXPECT_EQ(sent->id, queued->item);
  EXPECT_EQ(sent_item, queued->item);
  EXPECT_TRUE(zolt_proto::is_lower_hex(queued->item, 16));
  EXPECT_EQ(queued->conversation, "c");
  EXPECT_EQ(queued->reply, "r1");
  const PendingUpload& up = queued->upload;
  EXPECT_TRUE(att::is_upload_name(up.tmp));
  EXPECT_EQ(up.name, "Report.pdf");
  EXPECT_EQ(up.mime, "application/pdf");
  EXPECT_EQ(up.size, plain.size());
  EXPECT_EQ(up.caption, "page 2");
  EXPECT_EQ(up.thumb, zolt_proto::b64_encode(*f.thumb));
  EXPECT_EQ(up.w, 640u);
  EXPECT_EQ(up.ttl, 86400u);
  EXPECT_TRUE(up.forwarded);
  EXPECT_FALSE(up.blob);
  // The sealed file opens with the queued key and reads back the plaintext.
  const auto path = att::attachments_dir(session.state->state) / up.tmp;
  // ct counts the sealed bytes on disk while size counts the plaintext. The digest compared next
  // is likewise taken over the sealed file.
  EXPECT_EQ(std::filesystem::file_size(path), up.ct);
  EXPECT_EQ(*att::sha256_file_hex(path), up.digest);
  // Key and size are enough for read_window here; the record's id and digest stay unset.
  zolt_client::Attachment a;
  a.key = up.key;
  a.size = up.size;
  EXPECT_EQ(*att::read_window(a, path, 0, plain.size()), crypto::to_secret(plain));
}

TEST_F(Prepare, RefusalsLeaveNothingBehind) {
  struct Case {
    std::string name;
    std::function<void(att::OutgoingAttachment&)> change;
    std::string conversation;
    std::string error;
  };
  // The numbers sit one past their limits: 104857601 is 100 * 1048576 + 1, 16385 is 16384 + 1 and
  // 24577 is 24 * 1024 + 1.
  const std::vector<Case> cases = {
      {"empty file", [](att::OutgoingAttachment& f) { f.size = 0; }, "c",
       "attachments are 1 byte to 100 MiB"},
      {"above 100 MiB", [](att::OutgoingAttachment& f) { f.size = 104857601; }, "c",
       "attachments are 1 byte to 100 MiB"},
      {"caption of 16385 bytes", [](att::OutgoingAttachment& f) { f.caption = std::string(16385, 'c'); }, "c",
       "captions are at most 16384 bytes"},
      {"thumbnail of 24577 bytes",
       [](att::OutgoingAttachment& f) {
         // A JPEG start is written over the zeros so that the length is the one reason to refuse.
         // The GIF row is the reverse: 12 bytes, well within the limit, but the wrong kind of
         // image.
         f.thumb = crypto::Bytes(24577, 0);
         (*f.thumb)[0] = 0xFF, (*f.thumb)[1] = 0xD8, (*f.thumb)[2] = 0xFF;
       },
       "c", "thumbnail too large or not an image"},
      {"GIF thumbnail", [](att::OutgoingAttachment& f) { f.thumb = crypto::to_bytes("GIF89a......"); }, "c",
       "thumbnail too large or not an image"},
      {"archived conversation", [](att::OutgoingAttachment&) {}, "archived",
       "this conversation is archived (read-only); unarchive it to post"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a description that would pass and spoils one thing. The source stays
    // at 100 bytes, so the size rows are refused for the declared size, not for the bytes.
    auto f = file_of(100);
    c.change(f);
    auto r = send(f, pattern(100), c.conversation);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::invalid(c.error));
    // The cases share one store and one queued, so something left by an earlier case would fail
    // the later ones too.
    EXPECT_TRUE(store_names().empty());
    EXPECT_FALSE(queued);
  }
  // A source shorter than the size: the sealing error, and the temporary file is gone.
  auto shorter = send(file_of(1000), pattern(999));
  ASSERT_FALSE(shorter);
  // A declared size of 1000 is within the limits, so the missing byte shows up while the source is
  // being sealed.
  EXPECT_EQ(shorter.error(), Error::invalid("the file got shorter while reading it"));
  EXPECT_TRUE(store_names().empty());
  // The outbox refusing the item: its error, and no send.
  outbox_full = true;
  auto full = send(file_of(10), pattern(10));
  EXPECT_EQ(full.error(), Error::invalid("too many unsent messages"));
  // sent_item is not cleared anywhere in this test, so its being empty also shows that no earlier
  // refusal reached the send step.
  EXPECT_TRUE(sent_item.empty());
}

TEST_F(Prepare, LimitsThatPassAndBlankCaptions) {
  auto f = file_of(10);
  f.caption = std::string(16384, 'c');
  ASSERT_TRUE(send(f, pattern(10)));
  EXPECT_EQ(queued->upload.caption->size(), 16384u);
  f.caption = "   ";
  ASSERT_TRUE(send(f, pattern(10)));
  // A caption of blanks is dropped, not refused and not queued as spaces.
  EXPECT_FALSE(queued->upload.caption);
  // check_can_post refuses just "archived", so posting to a conversation without a state entry
  // goes through and the upload simply has no ttl.
  session.state->state.conversations.erase("c");
  f.caption.reset();
  ASSERT_TRUE(send(f, pattern(10)));
  EXPECT_FALSE(queued->upload.ttl);
}

TEST(CheckNote, NoteMediaDurationAndWave) {
  struct Case {
    std::string name;
    std::optional<std::string> note;
    std::string mime;
    std::optional<std::uint64_t> dur;
    // Unset leaves the wave out altogether, while 0 sets an empty wave, which is refused.
    std::optional<std::size_t> samples;
    std::string error;  // empty: accepted
    std::optional<std::string> note_out;
  };
  const std::string dur_text = "voice and video messages are 1 ms to 30 minutes long";
  const std::string wave_text = "a waveform is 1 to 128 samples of a voice message";
  // The durations probe both ends of the range: 1 ms and 1800000 ms (30 * 60 * 1000) pass, 0 and
  // 1800001 do not. The video and gif rows with a wave use allowed sample counts, so it is the
  // note that gets them refused.
  const std::vector<Case> cases = {
      {"nothing", std::nullopt, "image/png", std::nullopt, std::nullopt, "", std::nullopt},
      {"wave without note", std::nullopt, "audio/ogg", 5, 4, "a waveform belongs to a voice message",
       std::nullopt},
      {"voice", "voice", "Audio/OGG; codecs=opus", 1, 128, "", "voice"},
      {"voice without dur", "voice", "audio/ogg", std::nullopt, std::nullopt, dur_text, std::nullopt},
      {"voice of dur 0", "voice", "audio/ogg", 0, std::nullopt, dur_text, std::nullopt},
      {"voice too long", "voice", "audio/ogg", 1800001, std::nullopt, dur_text, std::nullopt},
      {"voice with 0 samples", "voice", "audio/ogg", 5, 0, wave_text, std::nullopt},
      {"voice with 129 samples", "voice", "audio/ogg", 5, 129, wave_text, std::nullopt},
      {"video with a wave", "video", "video/mp4", 5, 4, wave_text, std::nullopt},
      {"video", "video", "video/webm", 1800000, std::nullopt, "", "video"},
      {"gif as png", "gif", "image/png", std::nullopt, std::nullopt,
       "a gif message cannot be a image/png file", std::nullopt},
      {"gif with a wave", "gif", "image/gif", std::nullopt, 3, wave_text, std::nullopt},
      {"gif", "gif", "video/mp4", std::nullopt, std::nullopt, "", "gif"},
      {"other note", "sticker", "image/webp", std::nullopt, std::nullopt,
       "a sticker message cannot be a image/webp file", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    att::OutgoingAttachment f;
    f.note = c.note;
    f.mime = c.mime;
    f.dur = c.dur;
    if (c.samples) f.wave = crypto::Bytes(*c.samples, 9);
    auto r = att::check_note(f);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), Error::invalid(c.error));
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->note, c.note_out);
      if (c.samples) {
        // The one accepted row with samples has 128 of them, and base64 turns 128 bytes into 43
        // groups of 4 characters, which is 172.
        EXPECT_EQ(r->wave->size(), 172u);
      }
    }
  }
}

}  // namespace
}  // namespace files_test
