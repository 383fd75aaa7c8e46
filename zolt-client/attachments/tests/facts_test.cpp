// A file's facts carried from the file chosen to send through its upload to its message and back
// to a file sent again, each step keeping what is not a fact.

#include "zolt_client/attachments/facts.hpp"

#include <gtest/gtest.h>

#include "zolt_client/attachments/prepare.hpp"
#include "zolt_client/records/message/attachment.hpp"
#include "zolt_client/records/rich/upload.hpp"

namespace files_test {
namespace {

namespace att = zolt_client::attachments;

// Follows one set of facts over three copies: chosen file, pending upload, message, chosen file
// again. Picture and waveform turn from bytes into base64 on the first copy and back on the last,
// so the final comparison catches a loss at any step.
TEST(FileFacts, EveryFactTravelsFromTheChosenFileToTheMessageAndBack) {
  att::OutgoingAttachment chosen;
  chosen.name = "memo.ogg";
  chosen.mime = "audio/ogg";
  chosen.size = 4096;
  chosen.thumb = crypto::Bytes{0xFF, 0xD8, 0xFF, 0x00};
  chosen.w = 640;
  chosen.h = 480;
  chosen.dur = 1500;
  chosen.caption = "the plan";
  chosen.note = "voice";
  chosen.wave = crypto::Bytes{0, 1, 2, 250};

  zolt_client::PendingUpload up;
  // The temporary name and the forwarded mark belong to the upload alone; they are set before the
  // copy to show that it leaves them untouched.
  up.tmp = ".up-0123456789abcdef";
  up.forwarded = true;
  att::copy_file_facts(chosen, up);
  EXPECT_EQ(up.thumb, zolt_proto::b64_encode(*chosen.thumb));
  EXPECT_EQ(up.wave, zolt_proto::b64_encode(*chosen.wave));
  EXPECT_EQ(up.tmp, ".up-0123456789abcdef");
  EXPECT_TRUE(up.forwarded);

  zolt_client::Attachment sent;
  sent.id = std::string(64, 'a');
  sent.owner = true;
  att::copy_file_facts(up, sent);
  EXPECT_EQ(sent.id, std::string(64, 'a'));
  EXPECT_TRUE(sent.owner);

  att::OutgoingAttachment again;
  att::copy_file_facts(sent, again);
  const auto facts = [](const att::OutgoingAttachment& f) {
    // A fact added to the type must be added here as well, or its loss would go unnoticed.
    return std::tuple{f.name, f.mime, f.size, f.thumb, f.w, f.h, f.dur, f.caption, f.note, f.wave};
  };
  EXPECT_EQ(facts(again), facts(chosen));
}

// Bad base64 in one field must neither fail the copy nor affect the other field.
TEST(FileFacts, APictureOrWaveformThatDoesNotDecodeIsCopiedAsNone) {
  struct Case {
    const char* name;
    std::optional<std::string> thumb, wave;
    bool thumb_kept, wave_kept;
  };
  // "AAEC" is base64 for the bytes 0, 1, 2, which the last check expects in place of the old 9.
  const Case cases[] = {
      {"both decode", "AAEC", "AAEC", true, true},
      {"a picture that is no base64", "not base64!", "AAEC", false, true},
      {"a waveform that is no base64", "AAEC", "%%", true, false},
      {"neither there", std::nullopt, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zolt_client::Attachment a;
    a.thumb = c.thumb;
    a.wave = c.wave;
    att::OutgoingAttachment out;
    out.thumb = crypto::Bytes{9};  // what was there before goes either way
    att::copy_file_facts(a, out);
    EXPECT_EQ(out.thumb.has_value(), c.thumb_kept);
    EXPECT_EQ(out.wave.has_value(), c.wave_kept);
    if (c.thumb_kept) EXPECT_EQ(out.thumb, crypto::Bytes({0, 1, 2}));
  }
}

}  // namespace
}  // namespace files_test
