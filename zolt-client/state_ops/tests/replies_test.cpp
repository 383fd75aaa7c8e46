// Reply references built from the local copy, and the previews of replies and lines.

#include "zolt_client/state_ops/replies.hpp"

#include "fixture.hpp"

namespace ops_test {
namespace {

// Checks how a message is cut down to a short text, for a reply reference and for a one-line
// preview. Both cuts count characters and not bytes, so this helper builds inputs of an exact
// length, with multi-byte characters among them. A reply reference joins that preview to the
// message's id and its author's account.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ReplyPreview, CountsCharactersAndPrefersCaptions) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> caption;
    bool file;
    std::string want;
  };
  // The limit is 140 characters: 140 emoji of four bytes each, 560 bytes, pass uncut. An empty
  // caption counts as none and gives the file name, not the body.
  const Case cases[] = {
      {"140 characters", repeat("a", 140), {}, false, repeat("a", 140)},
      {"141 characters", repeat("a", 141), {}, false, repeat("a", 140) + "\u2026"},
      {"140 four-byte characters", repeat("\U0001F600", 140), {}, false, repeat("\U0001F600", 140)},
      {"line breaks kept", "one\ntwo", {}, false, "one\ntwo"},
      {"caption wins", "body", "the caption", true, "the caption"},
      {"empty caption", "body", "", true, "[file: report.pdf]"},
      {"no caption", "", {}, true, "[file: report.pdf]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message m;
    m.body = c.body;
    if (c.file) {
      m.att = Attachment{};
      m.att->name = "report.pdf";
      m.att->mime = "application/pdf";
      m.att->caption = c.caption;
    }
    EXPECT_EQ(reply_preview(m), c.want);
  }
}

TEST_F(OpsTest, ReplyReferences) {
  add("c1", msg("m1", "bob@home.test/phone", "first"));
  add("c1", msg("m1", "carol@home.test/x", "second with the same id"));
  add("c1", msg("m2", "not an identity", "x"));
  // Of two messages with one id the first added is quoted, and its author loses the device part.
  EXPECT_EQ(reply_ref(state, "c1", "m1"), (ReplyRef{"m1", "bob@home.test", "first"}));
  // A sender that does not parse leaves the author empty instead of failing the reference.
  EXPECT_EQ(reply_ref(state, "c1", "m2"), (ReplyRef{"m2", "", "x"}));
  EXPECT_FALSE(reply_ref(state, "c1", "M1"));
  EXPECT_FALSE(reply_ref(state, "other", "m1"));
}

TEST(MessagePreview, SixtyCharacters) {
  EXPECT_EQ(message_preview(repeat("\u00e9", 60)), repeat("\u00e9", 60));
  EXPECT_EQ(message_preview(repeat("b", 61)), repeat("b", 60) + "\u2026");
  EXPECT_EQ(message_preview(""), "");
}

}  // namespace
}  // namespace ops_test
