// Name and media-type cleaning, and the checks every received attachment descriptor passes.

#include "zolt_client/attachments/checks.hpp"

#include <gtest/gtest.h>

#include "support.hpp"
#include "zolt_client/attachments/clean.hpp"
#include "zolt_client/attachments/format.hpp"
#include "zolt_proto/encoding.hpp"

namespace files_test {
namespace {

namespace att = zolt_client::attachments;
using zolt_client::Attachment;

// Compares safe_file_name with exact bytes. The table pins several steps at once: separators,
// control characters and direction marks vanish, leading dots and blanks go, reserved device names
// get an underscore, and a name with nothing left becomes "file".
TEST(Cleaning, SafeFileNames) {
  // 150 characters of two bytes make 300 bytes; the cut at 200 leaves 100 whole characters.
  const std::string two_byte_300 = [] {
    std::string s;
    for (int i = 0; i < 150; ++i) s += "\xC3\xA9";  // é
    return s;
  }();
  // With the three-byte character added this is 202 bytes. A cut at 200 would split that
  // character, so it goes entirely and 199 bytes remain.
  const std::string letters_199 = std::string(199, 'x');
  struct Case {
    std::string in, out;
  };
  // Reserved names match in either case and on the whole part before the first dot: "Com1.tar.gz"
  // is prefixed, while "COM10.txt" and "aux_file.txt" are left alone.
  const Case cases[] = {
      {"", "file"},
      {"   ", "file"},
      {"...", "file"},
      {". ..", "file"},
      {"<>|", "file"},
      {". .profile", "profile"},
      {"..hidden.txt", "hidden.txt"},
      {"a/b\\c.txt", "abc.txt"},
      {"../../etc/passwd", "etcpasswd"},
      {"C:\\Windows\\win.ini", "CWindowswin.ini"},
      {"nul", "_nul"},
      {"Com1.tar.gz", "_Com1.tar.gz"},
      {"con.txt", "_con.txt"},
      {"Lpt1", "_Lpt1"},
      {"COM0", "_COM0"},
      {"COM10.txt", "COM10.txt"},
      {"aux_file.txt", "aux_file.txt"},
      {"evil\xE2\x80\xAEtxt.exe", "eviltxt.exe"},  // U+202E right-to-left override
      {"a\xE2\x81\xA6"
       "b\xE2\x80\x8F"
       "c",
       "abc"},                                             // U+2066, U+200F
      {"zero\xE2\x80\x8Bwidth", "zero\xE2\x80\x8Bwidth"},  // U+200B is kept
      {"tab\there\nnew\x7F\xC2\x85line", "tabherenewline"},
      {"name.  ", "name."},        // trailing dot kept, blanks trimmed
      {"\xC2\xA0\xC2\xA0x", "x"},  // no-break spaces are white space at the front
      {"in side.txt", "in side.txt"},
      {two_byte_300, two_byte_300.substr(0, 200)},
      {letters_199 + "\xE2\x82\xAC", letters_199},  // a three-byte character that would straddle byte 200
      {"bad\xFFutf8", "bad\xEF\xBF\xBDutf8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(att::safe_file_name(c.in), c.out);
  }
  // A prefixed reserved name may be 201 bytes.
  EXPECT_EQ(att::safe_file_name("nul." + std::string(300, 'a')).size(), 201u);
  // U+009F is the last of the C1 control characters. Its neighbour U+00A0 stays, which also shows
  // that this step alone does not trim white space.
  EXPECT_EQ(att::strip_name_chars("\xC2\xA0\xC2\x9F\xC2\xA1"), "\xC2\xA0\xC2\xA1");
}

// clean_mime drops the parameters after the semicolon, trims and lower-cases the rest, and falls
// back to the octet-stream type for anything malformed.
TEST(Cleaning, MediaTypes) {
  const std::string oct = "application/octet-stream";
  // "application/" is 12 characters, so this type is exactly 100 long, the longest accepted; one
  // more "x" in the table gives the fallback.
  const std::string t100 = "application/" + std::string(100 - 12, 'x');
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {" Image/PNG ; charset=x", "image/png"},
      {"text/", oct},
      {"/plain", oct},
      {"textplain", oct},
      {"text/pl ain", oct},
      {"application/vnd.ms-excel", "application/vnd.ms-excel"},
      {"a/b/c", "a/b/c"},
      {t100, t100},
      {t100 + "x", oct},
      {"image/<svg>", oct},
      {"image/p\xC3\xA9ng", oct},
      {"", oct},
      {"Audio/OGG; codecs=opus", "audio/ogg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(att::clean_mime(c.in), c.out);
  }
}

// A descriptor that passes every check.
Attachment good() {
  Attachment a;
  a.id = std::string(64, 'a');
  a.key = zolt_proto::b64_encode(crypto::Bytes(32, 9));
  a.digest = std::string(64, 'b');
  a.name = "report.pdf";
  a.mime = "application/pdf";
  a.size = 1;
  // The sealed length of a one-byte file: 27 bytes of header, 1 of content and 16 of tag. A case
  // that changes the size must change this too, or it is refused for the mismatch.
  a.ct = 44;
  a.expires = 0;
  return a;
}

// A fixed present time makes the expected expiry values exact.
constexpr std::uint64_t kNow = 1'700'000'000;

// Each case changes a fresh good() descriptor in one respect, so a wrong verdict points at that
// check.
TEST(Normalize, RejectsWhatTheDownloadCannotTrust) {
  struct Case {
    std::string name;
    std::function<void(Attachment&)> change;
    bool accepted;
  };
  // The bad values sit close to the good ones. The id with a path in it is still 64 characters, so
  // its length cannot give it away, and "g" and "/" are the bytes just after "f" and just before
  // "0". Size 9 fails because it would need a ct of 53, not 44.
  const std::vector<Case> cases = {
      {"as given", [](Attachment&) {}, true},
      {"upper-case id", [](Attachment& a) { a.id = std::string(64, 'F'); }, true},
      {"63 digits", [](Attachment& a) { a.id = std::string(63, 'a'); }, false},
      {"65 digits", [](Attachment& a) { a.id = std::string(65, 'a'); }, false},
      {"a path in the id", [](Attachment& a) { a.id = "../" + std::string(61, 'a'); }, false},
      {"non-hex id byte", [](Attachment& a) { a.id[10] = 'g'; }, false},
      {"short digest", [](Attachment& a) { a.digest.pop_back(); }, false},
      {"non-hex digest", [](Attachment& a) { a.digest[0] = '/'; }, false},
      {"key of 31 bytes", [](Attachment& a) { a.key = zolt_proto::b64_encode(crypto::Bytes(31, 1)); }, false},
      {"key of 33 bytes", [](Attachment& a) { a.key = zolt_proto::b64_encode(crypto::Bytes(33, 1)); }, false},
      {"key not base64", [](Attachment& a) { a.key = "*"; }, false},
      {"size 0", [](Attachment& a) { a.size = 0; }, false},
      {"size 100 MiB",
       [](Attachment& a) {
         // 100 times 1024 times 1024, the largest size accepted.
         a.size = 104857600;
         a.ct = att::sealed_length(a.size);
       },
       true},
      {"size above 100 MiB",
       [](Attachment& a) {
         a.size = 104857601;
         // Recomputed to fit, so the refusal can only come from the size limit.
         a.ct = att::sealed_length(a.size);
       },
       false},
      {"ct one more", [](Attachment& a) { a.ct = 45; }, false},
      {"ct that does not fit the size", [](Attachment& a) { a.size = 9; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Attachment a = good();
    c.change(a);
    EXPECT_EQ(att::normalize(a, kNow).has_value(), c.accepted);
  }
  Attachment upper = good();
  // The table checks only that an upper-case id is accepted; this checks that it comes out in
  // lower case.
  upper.id = std::string(32, 'A') + std::string(32, 'f');
  EXPECT_EQ(att::normalize(upper, kNow)->id, std::string(32, 'a') + std::string(32, 'f'));
}

// Covers the fields that normalize repairs or drops while it keeps the attachment, with each limit
// tried at its last good value and one step beyond.
TEST(Normalize, CleansNamesCaptionsThumbsAndExpiry) {
  const crypto::Bytes png = [] {
    crypto::Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // Zeros after the eight signature bytes are no real picture, yet the thumb is kept: the check
    // looks at signature and size, not at the image data.
    b.resize(24576, 0);
    return b;
  }();
  const crypto::Bytes gif = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0};
  Attachment a = good();
  a.name = "../..\\evil\xE2\x80\xAE.exe";
  a.mime = " Text/Plain; charset=utf-8";
  a.caption = std::string(16384, 'c');  // the sender's limit
  a.thumb = zolt_proto::b64_encode(png);
  // These two flags describe the local copy, so values arriving in a descriptor are expected to be
  // reset.
  a.downloaded = true;
  a.owner = true;
  auto n = att::normalize(a, kNow);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->name, "evil.exe");
  EXPECT_EQ(n->mime, "text/plain");
  EXPECT_EQ(n->caption, a.caption);
  EXPECT_EQ(n->thumb, a.thumb);
  EXPECT_FALSE(n->downloaded);
  EXPECT_FALSE(n->owner);
  // An expiry of 0 becomes 30 days from now, which is 2592000 seconds.
  EXPECT_EQ(n->expires, kNow + 2592000);

  struct Thumb {
    std::string name;
    std::string text;
    bool kept;
  };
  crypto::Bytes png_big = png;
  png_big.push_back(0);
  // A thumb that fails costs only the thumb. JPEG is recognised by three bytes, so FF D8 alone is
  // too short, and a GIF is dropped although its signature is genuine.
  const Thumb thumbs[] = {
      {"png of 24576", zolt_proto::b64_encode(png), true},
      {"png of 24577", zolt_proto::b64_encode(png_big), false},
      {"gif", zolt_proto::b64_encode(gif), false},
      {"two bytes", zolt_proto::b64_encode(crypto::Bytes{0xFF, 0xD8}), false},
      {"jpeg of three", zolt_proto::b64_encode(crypto::Bytes{0xFF, 0xD8, 0xFF}), true},
      {"not base64", "%%%", false},
  };
  for (const auto& t : thumbs) {
    SCOPED_TRACE(t.name);
    Attachment b = good();
    b.thumb = t.text;
    EXPECT_EQ(att::normalize(b, kNow)->thumb.has_value(), t.kept);
  }

  Attachment longer = good();
  longer.caption = std::string(16385, 'c');
  auto dropped = att::normalize(longer, kNow);
  ASSERT_TRUE(dropped);  // the attachment stays, its caption goes
  EXPECT_FALSE(dropped->caption);

  struct Expiry {
    std::uint64_t in, out;
  };
  // An expiry ten years off is capped at 31 days, 2678400 seconds, while one already in the past
  // stays as it is.
  const Expiry expiries[] = {{0, kNow + 2592000}, {kNow + 10ull * 365 * 86400, kNow + 2678400}, {5, 5}};
  for (const auto& e : expiries) {
    Attachment b = good();
    b.expires = e.in;
    EXPECT_EQ(att::normalize(b, kNow)->expires, e.out) << e.in;
  }
}

// A note that breaks its rules is removed without rejecting the attachment. A waveform survives
// only beside a valid voice note, so losing the note loses the wave too.
TEST(Normalize, NotesDurationsAndWaves) {
  const std::string wave128 = zolt_proto::b64_encode(crypto::Bytes(128, 7));
  // 128 bytes fill 43 groups of three, the last one padded, and each group gives 4 characters.
  ASSERT_EQ(wave128.size(), 172u);
  struct Case {
    std::string name;
    std::optional<std::string> note, mime;
    std::optional<std::uint64_t> dur;
    std::optional<std::string> wave;
    std::optional<std::string> note_out;
    bool wave_kept;
  };
  const std::string w4 = zolt_proto::b64_encode(crypto::Bytes(4, 1));
  // Durations are in milliseconds, so 1800000 is the 30-minute limit. The 129-sample wave also
  // encodes to 172 characters, as 43 full groups, so a test of the text length cannot catch it;
  // the decoded count has to.
  const std::vector<Case> cases = {
      {"voice", "voice", "audio/ogg", 1000, w4, "voice", true},
      {"voice of 30 minutes", "voice", "audio/mpeg", 1800000, wave128, "voice", true},
      {"voice too long", "voice", "audio/ogg", 1800001, w4, std::nullopt, false},
      {"voice without duration", "voice", "audio/ogg", std::nullopt, w4, std::nullopt, false},
      {"voice as wav", "voice", "audio/wav", 1000, w4, std::nullopt, false},
      {"voice with 173-character wave", "voice", "audio/ogg", 1000, wave128 + "A", "voice", false},
      {"voice with an empty wave", "voice", "audio/ogg", 1000, "", "voice", false},
      {"voice with 129 samples", "voice", "audio/ogg", 1000, zolt_proto::b64_encode(crypto::Bytes(129, 1)),
       "voice", false},
      {"gif with a wave", "gif", "image/gif", std::nullopt, w4, "gif", false},
      {"gif as png", "gif", "image/png", std::nullopt, std::nullopt, std::nullopt, false},
      {"video with a wave", "video", "video/webm", 5, w4, "video", false},
      {"video as ogg", "video", "audio/ogg", 5, std::nullopt, std::nullopt, false},
      {"other note", "sticker", "image/webp", 5, std::nullopt, std::nullopt, false},
      {"no note, a wave", std::nullopt, "audio/ogg", 5, w4, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Attachment a = good();
    a.note = c.note;
    // Dereferenced unchecked, so each case must give a media type.
    a.mime = *c.mime;
    a.dur = c.dur;
    a.wave = c.wave;
    auto n = att::normalize(a, kNow);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->note, c.note_out);
    EXPECT_EQ(n->wave.has_value(), c.wave_kept);
    EXPECT_EQ(n->dur, c.dur);  // never changed
  }
}

TEST(Descriptors, ImageSignaturesAndPreviewTexts) {
  // The type stands in bytes 8 to 11, after "RIFF" and four length bytes that may hold anything.
  // WAVE files share the container, hence the next line.
  EXPECT_EQ(att::sniff_image(crypto::to_bytes("RIFF1234WEBP")), "image/webp");
  EXPECT_EQ(att::sniff_image(crypto::to_bytes("RIFF1234WAVE")), std::nullopt);
  // Eleven bytes, one short of the full mark; the PNG signature below likewise lacks its eighth
  // byte.
  EXPECT_EQ(att::sniff_image(crypto::to_bytes("RIFF1234WEB")), std::nullopt);
  EXPECT_EQ(att::sniff_image(crypto::Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A}), std::nullopt);

  struct Case {
    std::optional<std::string> note;
    std::string mime;
    std::optional<std::string> caption;
    std::string out;
  };
  // A known note decides the label before the media type does. "sticker" is not known here, so
  // image/png makes it a photo. An empty caption adds no trailing space.
  const Case cases[] = {
      {"gif", "image/gif", std::nullopt, "[GIF]"},
      {"voice", "audio/ogg", std::nullopt, "[voice message]"},
      {"video", "video/mp4", "hi", "[video message] hi"},
      {"sticker", "image/png", std::nullopt, "[photo]"},
      {std::nullopt, "video/webm", std::nullopt, "[video]"},
      {std::nullopt, "application/pdf", "see page 2", "[file: report.pdf] see page 2"},
      {std::nullopt, "application/pdf", "", "[file: report.pdf]"},
  };
  for (const auto& c : cases) {
    Attachment a = good();
    a.note = c.note;
    a.mime = c.mime;
    a.caption = c.caption;
    EXPECT_EQ(att::preview_text(a), c.out);
  }
  Attachment mine = good();
  mine.owner = mine.downloaded = true;
  // The copy drops the local flags but keeps the key, without which the receiver could not decrypt
  // the file.
  const Attachment copy = att::clone_for_payload(mine);
  EXPECT_FALSE(copy.owner || copy.downloaded);
  EXPECT_EQ(copy.key, mine.key);
}

}  // namespace
}  // namespace files_test
