// Media URLs: the token a page mints for one attachment and the range answers served under it,
// against a real sealed attachment in the store.
#include <gtest/gtest.h>

#include "app/rich/media.hpp"
#include "local_support.hpp"
#include "zolt_client/attachments/format.hpp"
#include "zolt_client/attachments/store.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_proto/encoding.hpp"

namespace {

using app_test::add_sealed;
using app_test::bad;
using app_test::LocalDevice;
namespace fs = std::filesystem;
namespace att = zolt_client::attachments;
namespace rich = app::rich;

const std::string kMediaChat(32, 'c');

std::string media_pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 151 + i / 11) & 0xff);
  return s;
}

// A video message whose sealed file is in the store, marked downloaded.
void add_video(LocalDevice& d, const std::string& message, std::string_view plain) {
  zolt_client::ConversationInfo c;
  c.id = kMediaChat;
  c.active = true;
  d.state().conversations[kMediaChat] = c;
  add_sealed(d, kMediaChat, message, plain, "clip.webm", "video/webm");
}

std::string media_token(LocalDevice& d, const std::string& message) {
  auto url = d.ok("attachment_media_url", {{"conversation", kMediaChat}, {"id", message}});
  const std::string text = url.is_string() ? url.get<std::string>() : "";
  EXPECT_TRUE(text.starts_with(rich::kMediaPath)) << url;
  const std::string token = text.substr(std::min(text.size(), rich::kMediaPath.size()));
  EXPECT_TRUE(zolt_proto::is_lower_hex(token, 32)) << token;
  return token;
}

// The body a host sends for the answer: its windows read one after another.
std::string media_body(const rich::MediaSource& source) {
  std::string out;
  std::uint64_t at = source.answer.start, left = source.answer.len;
  while (left > 0) {
    auto bytes = rich::read_media(source, at, left);
    if (!bytes || bytes->empty()) {
      ADD_FAILURE() << "read failed at " << at << (bytes ? "" : ": " + bytes.error());
      break;
    }
    EXPECT_LE(bytes->size(), rich::kMaxReadWindow);
    out.append(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    at += bytes->size();
    left -= std::min<std::uint64_t>(left, bytes->size());
  }
  return out;
}

TEST(MediaUrl, RangesOfARealAttachment) {
  LocalDevice d;
  // past one 4 MiB window, so a long range takes several reads
  const std::size_t n = 4194304 + 300001;
  const std::string plain = media_pattern(n);
  add_video(d, "v1", plain);
  const std::string token = media_token(d, "v1");
  const std::string size = std::to_string(n);

  struct Case {
    std::optional<std::string> range;
    int status;
    std::uint64_t start, len;
    std::string content_range;
  };
  const Case cases[] = {
      {std::nullopt, 200, 0, n, ""},
      {"bytes=0-", 206, 0, n, "bytes 0-" + std::to_string(n - 1) + "/" + size},
      {"bytes=1000-1999", 206, 1000, 1000, "bytes 1000-1999/" + size},
      {"bytes=4194300-4194309", 206, 4194300, 10, "bytes 4194300-4194309/" + size},  // across a window edge
      {"bytes=-500", 206, n - 500, 500,
       "bytes " + std::to_string(n - 500) + "-" + std::to_string(n - 1) + "/" + size},
      {"bytes=-99999999", 206, 0, n, "bytes 0-" + std::to_string(n - 1) + "/" + size},
      {"bytes=" + std::to_string(n - 1) + "-99999999", 206, n - 1, 1,
       "bytes " + std::to_string(n - 1) + "-" + std::to_string(n - 1) + "/" + size},
      {"bytes=" + size + "-", 416, 0, 0, "bytes */" + size},
      {"bytes=99999999-100000000", 416, 0, 0, "bytes */" + size},
      {"bytes=-0", 416, 0, 0, "bytes */" + size},
      // what HTTP says to ignore is answered whole
      {"bytes=abc", 200, 0, n, ""},
      {"items=0-5", 200, 0, n, ""},
      {"bytes=5-2", 200, 0, n, ""},
      {"bytes=0-1,5-6", 200, 0, n, ""},
      {"bytes=", 200, 0, n, ""},
      {"bytes=-", 200, 0, n, ""},
      {"bytes=+5-9", 200, 0, n, ""},
      {"bytes=18446744073709551616-", 200, 0, n, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range.value_or("(no range)"));
    auto source = rich::open_media(d.backend, token, c.range);
    EXPECT_EQ(source.answer.status, c.status);
    EXPECT_EQ(source.answer.content_range(), c.content_range);
    EXPECT_EQ(source.answer.size, n);
    EXPECT_EQ(source.answer.mime, "video/webm");
    EXPECT_EQ(source.answer.start, c.start);
    ASSERT_EQ(source.answer.len, c.len);
    if (c.status != 416) {
      EXPECT_TRUE(media_body(source) == plain.substr(c.start, c.len));
    }
  }
}

TEST(MediaUrl, UnknownExpiredForeignAndGoneTokensServeNothing) {
  LocalDevice d;
  const std::string plain = media_pattern(5000);
  add_video(d, "v1", plain);
  add_video(d, "v2", plain);
  const auto unknown = d.call("attachment_media_url", {{"conversation", kMediaChat}, {"id", "nope"}});
  EXPECT_EQ(unknown, bad("not found"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code(), "not_found");
  EXPECT_EQ(d.call("attachment_media_url", {{"conversation", kMediaChat}}),
            bad("invalid args `id` for command `attachment_media_url`: command attachment_media_url missing "
                "required key id"));

  const std::string token = media_token(d, "v1");
  EXPECT_EQ(rich::open_media(d.backend, token, "bytes=0-9").answer.status, 206);
  EXPECT_NE(media_token(d, "v1"), token);  // each ask mints a new one
  EXPECT_EQ(rich::open_media(d.backend, std::string(32, '0'), std::nullopt).answer.status, 404);
  EXPECT_EQ(rich::open_media(d.backend, "", std::nullopt).answer.status, 404);

  // a token lives for its time, then is gone for good
  auto session = d.backend.state().current_session();
  ASSERT_TRUE(session);
  const auto now = rich::MediaTokens::Clock::now();
  EXPECT_TRUE(d.backend.media().find(token, *session, now + rich::kMediaLife - std::chrono::seconds(1)));
  EXPECT_FALSE(d.backend.media().find(token, *session, now + rich::kMediaLife + std::chrono::seconds(1)));
  EXPECT_EQ(rich::open_media(d.backend, token, std::nullopt).answer.status, 404);

  // a token of another session (signed out, another account) serves nothing here
  LocalDevice other("cat@h.x/desk-000003");
  auto theirs = other.backend.state().current_session();
  ASSERT_TRUE(theirs);
  const std::string foreign =
      d.backend.media().mint(*theirs, kMediaChat, "v2", rich::MediaTokens::Clock::now());
  EXPECT_EQ(rich::open_media(d.backend, foreign, std::nullopt).answer.status, 404);

  // a message deleted on this device takes its URL with it
  const std::string second = media_token(d, "v2");
  ASSERT_EQ(d.call("delete_local", {{"conversation", kMediaChat}, {"id", "v2"}}), "null");
  EXPECT_EQ(rich::open_media(d.backend, second, std::nullopt).answer.status, 404);

  // signing out ends every URL of the session
  const std::string third = media_token(d, "v1");
  {
    std::lock_guard lock(d.backend.state().session_mutex);
    d.backend.state().session.reset();
  }
  EXPECT_EQ(rich::open_media(d.backend, third, std::nullopt).answer.status, 404);
}

// A saved message's video has URLs of its own: found by its id in the saved list, served while the
// entry is there, whatever becomes of the conversation's copy.
TEST(MediaUrl, SavedMessagesServeTheirOwnAttachment) {
  LocalDevice d;
  const std::string plain = media_pattern(4194304 + 1000);
  add_video(d, "v1", plain);
  add_video(d, "v2", plain);
  ASSERT_EQ(d.call("message_save", {{"conversation", kMediaChat}, {"id", "v1"}}), "null");
  auto saved_url = [&](const std::string& id) {
    return d.call("attachment_media_url", {{"conversation", ""}, {"id", id}, {"saved", true}});
  };
  // a message of the conversation that is not saved has none, nor has an unknown id
  EXPECT_EQ(saved_url("v2"), bad("not found"));
  EXPECT_EQ(saved_url("nope"), bad("not found"));
  EXPECT_EQ(
      d.call("attachment_media_url", {{"conversation", ""}, {"id", "v1"}, {"saved", "yes"}}),
      bad(R"(invalid args `saved` for command `attachment_media_url`: invalid type: string "yes", expected a boolean)"));
  // `saved` false is the conversation's message, as without it
  EXPECT_EQ(d.call("attachment_media_url", {{"conversation", ""}, {"id", "v1"}, {"saved", false}}),
            bad("not found"));

  auto url = saved_url("v1");
  ASSERT_TRUE(url) << url.error();
  const std::string text = nlohmann::json::parse(*url).get<std::string>();
  ASSERT_TRUE(text.starts_with(rich::kMediaPath)) << text;
  const std::string token = text.substr(rich::kMediaPath.size());
  EXPECT_TRUE(zolt_proto::is_lower_hex(token, 32)) << token;
  auto range = rich::open_media(d.backend, token, "bytes=4194000-4194999");
  EXPECT_EQ(range.answer.status, 206);
  EXPECT_EQ(range.answer.mime, "video/webm");
  EXPECT_TRUE(media_body(range) == plain.substr(4194000, 1000));

  // deleting the conversation's copy leaves the saved one playing
  ASSERT_EQ(d.call("delete_local", {{"conversation", kMediaChat}, {"id", "v1"}}), "null");
  auto whole = rich::open_media(d.backend, token, std::nullopt);
  ASSERT_EQ(whole.answer.status, 200);
  EXPECT_TRUE(media_body(whole) == plain);

  // unsaving takes the URL with it
  ASSERT_EQ(d.call("message_unsave", {{"id", "v1"}}), "null");
  EXPECT_EQ(rich::open_media(d.backend, token, std::nullopt).answer.status, 404);

  // a saved entry whose store file is gone has no URL, and an earlier one serves nothing
  ASSERT_EQ(d.call("message_save", {{"conversation", kMediaChat}, {"id", "v2"}}), "null");
  auto second = saved_url("v2");
  ASSERT_TRUE(second) << second.error();
  const std::string second_token =
      nlohmann::json::parse(*second).get<std::string>().substr(rich::kMediaPath.size());
  const auto att_id = d.state().rich.saved.at("v2").message.att->id;
  ASSERT_TRUE(fs::remove(att::attachments_dir(d.state()) / att_id));
  const auto gone = saved_url("v2");
  EXPECT_EQ(gone, bad("this attachment has not been downloaded"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code(), "not_downloaded");  // the page fetches it first, by this code
  EXPECT_EQ(rich::open_media(d.backend, second_token, std::nullopt).answer.status, 404);
}

}  // namespace
