// The staged-file store and the attachment commands without a server: staging picked files and
// pasted bytes, staged and decrypted reads, saving over a file, deleting on this device, avatars
// and the desktop-edge commands.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>

#include "app/rich/stage.hpp"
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

// Two conversation ids of 32 lowercase hex characters each. Tests add them as conversations only
// when they need to, so a lookup can also be made to fail.
const std::string kChat(32, 'a'), kOther(32, 'b');

std::string b64(std::string_view text) {
  return zolt_proto::b64_encode(crypto::view(text));
}

// The raw bytes of a binary answer; a test failure for any other answer.
std::string bytes_of(const app::Answer& a) {
  // Records the failure and returns an empty string, because a fatal assertion cannot be used in a
  // function that returns a value. Comparing the result with "" is still sound, since the test has
  // already failed by then.
  if (!a) {
    ADD_FAILURE() << "failed: " << a.error();
    return {};
  }
  if (!app::is_binary(*a)) {
    ADD_FAILURE() << "not a binary answer: " << *a;
    return {};
  }
  return std::string(app::binary_bytes(*a));
}

// The i / 7 term shifts the pattern so that it does not simply repeat every 256 bytes: position 0
// holds 0, but position 256 holds 36. It repeats after 1792 bytes, which does not divide 262144 or
// 4194304, so a read that is off by such a step gives different bytes.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

// Puts the conversation straight into the live state as an active one, without any server or
// command.
void add_chat(LocalDevice& d, const std::string& id) {
  zolt_client::ConversationInfo c;
  c.id = id;
  c.active = true;
  d.state().conversations[id] = c;
}

// Copies the message out of the conversation, so it must have been added first: the result of find
// is used without a check. The copy keeps the attachment's id, so the saved entry and the
// conversation share one file in the store.
void keep_saved(LocalDevice& d, const std::string& conversation, const std::string& message) {
  zolt_client::SavedItem item;
  item.conversation = conversation;
  item.saved_at = 5;
  item.message = *d.state().messages.find(conversation, message);
  d.state().rich.saved[message] = item;
}

TEST(Stage, PastItsRoomTheOldestEntriesGoNotAll) {
  // The store is used on its own here, without a device. It holds 65 entries, and one more pushes
  // out just the oldest.
  app::rich::Stage stage;
  std::vector<std::string> tokens;
  for (int i = 0; i < 65; ++i)
    tokens.push_back(stage.insert({"f", "text/plain", 1, crypto::SecretBytes(1, 1)}));
  EXPECT_EQ(stage.size(), 65u);
  // Taking a token does not use it up. Each entry is still there afterwards, as the later size of
  // 65 and the second take of tokens[1] show.
  for (const auto& t : tokens) EXPECT_TRUE(stage.take(t)) << t;
  // a read that holds the oldest entry goes on with it after the store lets it go
  auto held = stage.take(tokens[0]);
  ASSERT_TRUE(held);
  const std::string newest = stage.insert({"g", "text/plain", 1, crypto::SecretBytes(1, 2)});
  EXPECT_EQ(stage.size(), 65u);
  EXPECT_EQ(stage.take(tokens[0]).error(), "that file is no longer ready; attach it again");
  EXPECT_TRUE(stage.take(tokens[1]));  // the composer's next file is still there
  EXPECT_TRUE(stage.take(newest));
  // The entry behind tokens[0] has left the store, yet what take returned still keeps it alive and
  // readable.
  EXPECT_EQ((*held)->file.name, "f");
  stage.remove("0123");  // an unknown token is no error
  stage.remove(newest);
  EXPECT_FALSE(stage.take(newest));
  EXPECT_EQ(stage.size(), 64u);
  EXPECT_TRUE(zolt_proto::is_lower_hex(newest, 32));
}

// The text after the last dot decides, whatever its case. Without a dot the whole name is taken as
// the extension, so "pdf" gives application/pdf and "notes" is unknown. Unknown or empty
// extensions fall back to application/octet-stream.
TEST(Stage, MediaTypeFromName) {
  const std::pair<const char*, const char*> cases[] = {
      {"archive.tar.gz", "application/octet-stream"},
      {"REPORT.DOCX", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"pdf", "application/pdf"},
      {".png", "image/png"},
      {"name.", "application/octet-stream"},
      {"Clip.MP4", "video/mp4"},
      {"notes", "application/octet-stream"},
      {"voice-message.ogg", "audio/ogg"},
      {"a.opus", "audio/ogg"},
      {"t.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"x.JpEg", "image/jpeg"},
      {"x.weba", "audio/webm"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(app::rich::mime_from_name(name), type) << name;
}

// Decoding is strict. The refused texts have a missing or an extra padding sign, a line break, a
// character of the URL alphabet, a leading space and, in "aGl=", a spare bit that is set: the
// third character carries four data bits, and its last two must be zero, as in "aGk=". Empty text
// is valid and decodes to no bytes.
TEST(Stage, Base64OfArguments) {
  EXPECT_EQ(app::rich::decode_b64("").value(), crypto::Bytes{});
  EXPECT_EQ(app::rich::decode_b64("aGk=").value(), crypto::to_bytes("hi"));
  for (const char* text : {"aGk", "aGk==", "aG\nk=", "aGl=", "a-k=", " aGk="})
    EXPECT_EQ(app::rich::decode_b64(text).error(), "bad data") << text;
}

TEST(StagedFiles, PastedBytes) {
  LocalDevice d;
  struct Case {
    nlohmann::json args;
    app::Answer answer;
  };
  // Empty data is well-formed base64, so it gets its own message instead of "bad data". A mime
  // that is missing is an argument error, while an empty one is allowed and means that the name
  // decides.
  const Case cases[] = {
      {{{"name", "a.png"}, {"mime", "image/png"}, {"data", ""}}, bad("that file is empty")},
      {{{"name", "a.png"}, {"mime", "image/png"}, {"data", "aGk"}}, bad("bad data")},
      {{{"name", "a.png"}, {"data", "aGk="}},
       bad("invalid args `mime` for command `attachment_stage_bytes`: command attachment_stage_bytes missing "
           "required key mime")},
      {{{"name", 5}, {"mime", ""}, {"data", "aGk="}},
       bad("invalid args `name` for command `attachment_stage_bytes`: invalid type: integer `5`, expected a "
           "string")},
  };
  for (const auto& c : cases) EXPECT_EQ(d.call("attachment_stage_bytes", c.args), c.answer);
  // A refused paste must leave no entry behind that takes up room in the store.
  EXPECT_EQ(d.backend.stage().size(), 0u);

  auto voice =
      d.ok("attachment_stage_bytes", {{"name", "voice-message.ogg"}, {"mime", ""}, {"data", "aGk="}});
  EXPECT_EQ(voice["mime"], "audio/ogg");
  // A type that was given is kept even when the name suggests another: the .png ending does not
  // override application/octet-stream.
  auto kept = d.ok("attachment_stage_bytes",
                   {{"name", "dir/ph\x01oto.png"}, {"mime", "application/octet-stream"}, {"data", "aGk="}});
  EXPECT_EQ(kept["mime"], "application/octet-stream");
  EXPECT_EQ(kept["name"], "dirphoto.png");  // no path separator or control character survives
  EXPECT_EQ(kept.size(), 4u);
  EXPECT_TRUE(zolt_proto::is_lower_hex(kept["token"].get<std::string>(), 32));
}

TEST(StagedFiles, PastedBytesUpToTheirLimit) {
  app::rich::Stage stage;
  // 30 MiB, divisible by three, so its base64 text is 41,943,040 characters with no padding. This
  // size is still accepted, and one byte more is refused.
  const std::string limit(31457280, 'x');
  std::string text = b64(limit);
  auto full = app::rich::stage_bytes(stage, "big.bin", "", text);
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->size, 31457280u);
  text = b64(limit + "x");
  EXPECT_EQ(app::rich::stage_bytes(stage, "big.bin", "", text).error(),
            "paste a smaller file, or attach it with the file picker");
  // The "!!!!" would give "bad data" if the text were decoded first. The size message proves that
  // the length is checked before that work is done.
  text.replace(0, 4, "!!!!");  // far past the limit: refused by its length before it is decoded
  text += std::string(8, 'A');
  EXPECT_EQ(app::rich::stage_bytes(stage, "big.bin", "", text).error(),
            "paste a smaller file, or attach it with the file picker");
  EXPECT_EQ(stage.size(), 1u);
}

TEST(StagedFiles, WindowsOfFileAndByteEntries) {
  LocalDevice d;
  // 5 MiB, which is more than one answer may hold, so a single read cannot return it whole.
  const std::string body = pattern(5 << 20);
  const fs::path file = d.dir.path() / "clip.bin";
  app_test::write_text(file, body);
  d.platform->opens.push_back(file);
  auto picked = d.ok("attachment_pick");
  ASSERT_TRUE(picked.is_object());
  EXPECT_EQ(picked["name"], "clip.bin");
  auto pasted = d.ok("attachment_stage_bytes", {{"name", "p.bin"}, {"mime", ""}, {"data", b64(body)}});
  // The same windows are read from a picked file and from pasted bytes, so both kinds of entry
  // must behave alike.
  for (const auto& entry : {picked, pasted}) {
    const std::string token = entry["token"];
    auto read = [&](nlohmann::json offset, nlohmann::json len) {
      return d.call("attachment_staged_read", {{"token", token}, {"offset", offset}, {"len", len}});
    };
    EXPECT_EQ(bytes_of(read(0, 0)), "");
    // A request for 10 MiB is cut to 4 MiB, which is 4,194,304 bytes. The page has to go by the
    // length of the answer and ask again from there.
    EXPECT_EQ(bytes_of(read(0, 10485760)), body.substr(0, 4194304));
    // The window would end at 6,291,456, past the end of the file, so only the remaining 1,048,576
    // bytes come back.
    EXPECT_EQ(bytes_of(read(4194304, 2097152)), body.substr(4194304));
    EXPECT_EQ(bytes_of(read(body.size(), 10)), "");
    // An offset far past the end gives an empty answer, just as one exactly at the end does. Only
    // a value that is no unsigned integer is an error.
    EXPECT_EQ(bytes_of(read(std::uint64_t{1} << 62, 10)), "");
    EXPECT_EQ(read(-1, 10), bad("invalid args `offset` for command `attachment_staged_read`: invalid value: "
                                "integer `-1`, expected u64"));
    EXPECT_EQ(read(0, 2.5),
              bad("invalid args `len` for command `attachment_staged_read`: invalid type: floating "
                  "point `2.5`, expected u64"));
    EXPECT_EQ(d.call("attachment_unstage", {{"token", token}}), "null");
    EXPECT_EQ(read(0, 10), bad("that file is no longer ready; attach it again"));
  }
  EXPECT_EQ(d.call("attachment_unstage", {{"token", "ff"}}), "null");
}

TEST(StagedFiles, PickingAFile) {
  LocalDevice d;
  const fs::path empty = d.dir.path() / "empty.txt", readme = d.dir.path() / "README",
                 limit = d.dir.path() / "limit.bin", over = d.dir.path() / "over.bin";
  app_test::write_text(empty, "");
  app_test::write_text(readme, "read me");
  // 104,857,600 is exactly 100 MiB and the other size is one byte more, so the two files stand on
  // either side of the limit.
  for (const auto& [path, size] : {std::pair{limit, 104857600}, std::pair{over, 104857601}}) {
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_EQ(::ftruncate(fd, size), 0);  // sparse: the size is all staging reads
    ::close(fd);
  }
  // Each pick takes the next answer from this queue, so the calls below must stay in the same
  // order: cancelled, empty, no extension, at the limit, over it, missing, and a dialog that
  // fails.
  d.platform->opens = {std::optional<fs::path>{},
                       empty,
                       readme,
                       limit,
                       over,
                       d.dir.path() / "gone",
                       std::unexpected(std::string("not a local file"))};
  // A cancelled dialog is no error: the answer is null and nothing is staged.
  EXPECT_EQ(d.call("attachment_pick"), "null");
  EXPECT_EQ(d.call("attachment_pick"), bad("that file is empty"));
  auto staged = d.ok("attachment_pick");
  EXPECT_EQ(staged["mime"], "application/octet-stream");
  EXPECT_EQ(staged["size"], 7);
  EXPECT_EQ(d.ok("attachment_pick")["size"], 104857600);
  EXPECT_EQ(d.call("attachment_pick"), bad("that file is larger than the 100 MiB limit"));
  EXPECT_EQ(d.call("attachment_pick"), bad("No such file or directory"));
  EXPECT_EQ(d.call("attachment_pick"), bad("not a local file"));
  // Only README and the file at the limit were staged; the five other picks added nothing.
  EXPECT_EQ(d.backend.stage().size(), 2u);
}

// Only a regular file is staged; a pipe, a socket or a device is refused at once, without the
// open that waits for a pipe's writer for good.
TEST(StagedFiles, PickingWhatIsNoFileAnswersAtOnce) {
  LocalDevice d;
  const fs::path fifo = d.dir.path() / "pipe", sock = d.dir.path() / "sock";
  // Opening a pipe for reading waits until something opens it for writing, and nothing here does.
  // The pick therefore has to find out what the path is without such an open.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // At most one byte less than the field is copied, so the zero that addr{} put at the end stays
  // as the terminator.
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  // Binding is what creates the socket's entry in the folder. It needs no listen, since nothing
  // ever connects to it.
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  struct Case {
    fs::path path;
    std::string why;
  };
  const Case cases[] = {
      {fifo, "Invalid argument"},
      {sock, "Invalid argument"},
      {"/dev/null", "Invalid argument"},
      {d.dir.path(), "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    d.platform->opens = {c.path};
    // The pick runs on its own thread, so one that blocks shows up as a timeout and a failure
    // instead of hanging the whole test run.
    auto answer = std::async(std::launch::async, [&] { return d.call("attachment_pick"); });
    if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // Opening the write end releases a pick stuck on the pipe, so the get below can return.
      // Without it the test would wait there, and a future from std::async waits in its destructor
      // as well.
      ADD_FAILURE() << "the pick still waits";
      ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));  // lets a waiting open go
    }
    EXPECT_EQ(answer.get(), bad(c.why));
  }
  ::close(listener);
  EXPECT_EQ(d.backend.stage().size(), 0u);
}

TEST(StagedFiles, SendingNeedsASessionBeforeAToken) {
  app_test::TempDir dir;
  app_test::TestHost host(dir.path());
  // Built by hand rather than as a LocalDevice, because this backend must have no session.
  app::App backend(host, {.environment = {},
                          .notifier = std::make_shared<app_test::RecordingNotifier>(),
                          .keys = std::make_shared<app_test::FakeStore>()});
  app::Dispatcher dispatcher(backend);
  // The token and the conversation are both unknown here, so the error returned shows which check
  // comes first: session, then token, then the optional data, and the conversation last.
  const nlohmann::json args = {{"conversation", kChat}, {"token", "00"}, {"tag", "up-1"}};
  EXPECT_EQ(app_test::call(dispatcher, "attachment_send", args.dump()), bad("not signed in"));
  LocalDevice d;
  EXPECT_EQ(d.call("attachment_send", args), bad("that file is no longer ready; attach it again"));
  auto staged = d.ok("attachment_stage_bytes", {{"name", "a.txt"}, {"mime", ""}, {"data", "aGk="}});
  nlohmann::json with = args;
  with["token"] = staged["token"];
  with["thumb"] = "not base64";
  EXPECT_EQ(d.call("attachment_send", with), bad("bad data"));
  // An empty thumbnail passes, so the next error can come only from wave, whose "AA" lacks its
  // padding.
  with["thumb"] = "";
  with["wave"] = "AA";
  EXPECT_EQ(d.call("attachment_send", with), bad("bad data"));
  // Null counts as absent for these optional arguments, which clears the earlier mistake and
  // leaves the size as the one thing under test.
  with["wave"] = nullptr;
  with["w"] = -1;
  EXPECT_EQ(d.call("attachment_send", with),
            bad("invalid args `w` for command `attachment_send`: invalid value: integer `-1`, expected u32"));
  // 4294967296 is 2 to the 32nd, one more than the largest u32. It must be refused rather than cut
  // down to 0.
  with["w"] = 4294967296;
  EXPECT_FALSE(d.call("attachment_send", with));
  with["w"] = nullptr;
  // the preparation refuses (no such conversation): the token stays usable
  EXPECT_EQ(d.call("attachment_send", with), bad("not found"));
  // A failed send must not use up the staged file, so the person can try again without picking it
  // anew.
  EXPECT_TRUE(d.backend.stage().take(staged["token"].get<std::string>()));
}

TEST(DecryptedReads, WindowsOfAConversationAndASavedAttachment) {
  LocalDevice d;
  add_chat(d, kChat);
  const std::string plain = pattern(600000);
  add_sealed(d, kChat, "m1", plain);
  keep_saved(d, kChat, "m1");
  auto read = [&](nlohmann::json offset, nlohmann::json len) {
    return d.call("attachment_read",
                  {{"conversation", kChat}, {"id", "m1"}, {"offset", offset}, {"len", len}});
  };
  EXPECT_EQ(bytes_of(read(0, 10000000)), plain);
  // The window runs from 262140 to 262149 and crosses 262144, so bytes from both sides of that
  // mark have to be joined correctly.
  EXPECT_EQ(bytes_of(read(262140, 10)), plain.substr(262140, 10));
  // A hundred bytes are asked for but ten remain. The answer is shortened, and a start exactly at
  // the end gives an empty one.
  EXPECT_EQ(bytes_of(read(599990, 100)), plain.substr(599990));
  EXPECT_EQ(bytes_of(read(600000, 100)), "");
  EXPECT_EQ(bytes_of(read(0, 0)), "");
  // A saved entry is found by message id alone, with no conversation given.
  EXPECT_EQ(bytes_of(d.call("saved_attachment_read", {{"id", "m1"}, {"offset", 5}, {"len", 5}})),
            plain.substr(5, 5));
  EXPECT_EQ(d.call("attachment_read", {{"conversation", kChat}, {"id", "nope"}, {"offset", 0}, {"len", 5}}),
            bad("not found"));
  EXPECT_EQ(d.call("saved_attachment_read", {{"id", "nope"}, {"offset", 0}, {"len", 5}}), bad("not found"));
  EXPECT_EQ(d.call("attachment_fetch", {{"conversation", kChat}, {"id", "m1"}}), "null");  // held: no request

  // a damaged file fails with the reader's text and stays
  const fs::path file = att::attachments_dir(d.state()) / d.state().messages.find(kChat, "m1")->att->id;
  {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(300000);
    f.put('\x55');
  }
  // The ten bytes asked for are not the altered one, which lies at 300000, but they are sealed
  // together with it. Nothing of a piece that fails its check is handed out.
  EXPECT_EQ(read(262144, 10), bad("security: attachment does not decrypt (wrong key or altered file)"));
  // Failing to decrypt does not delete the file; only the explicit removal below does.
  EXPECT_TRUE(fs::exists(file));
  fs::remove(file);
  const auto missing = read(0, 10);
  EXPECT_EQ(missing, bad("this attachment has not been downloaded"));
  ASSERT_FALSE(missing);
  // The error carries a code beside its text, so a caller can recognise a file that still has to
  // be downloaded without comparing sentences.
  EXPECT_EQ(missing.error().code(), "not_downloaded");
  EXPECT_EQ(d.call("saved_attachment_read", {{"id", "m1"}, {"offset", 0}, {"len", 5}}),
            bad("this attachment has not been downloaded"));
}

// Every short window that ends at the end of a file, as the page asks for a picture's last
// bytes: of a conversation's attachment and of the saved copy alike. A window's answer is exactly
// the bytes asked for: one sized past them ran over the end and did not decrypt.
TEST(DecryptedReads, EveryWindowEndingAtTheEndReadsTheLastBytes) {
  const std::uint64_t mib2 = 2097152;
  // Sizes a few bytes past a round mark leave a very short last piece: 2,097,167 is 2 MiB and 15
  // bytes, and 5,242,897 is 5 MiB and 17. The last size puts a single byte after one full chunk.
  for (const std::uint64_t size :
       {mib2 + 15, mib2 + 30, mib2 + 31, std::uint64_t{5242897}, att::kChunkBytes + 1}) {
    SCOPED_TRACE(size);
    // A new device for each size, so message m1 and its file are not left over from the round
    // before.
    LocalDevice d;
    add_chat(d, kChat);
    const std::string plain = pattern(static_cast<std::size_t>(size));
    add_sealed(d, kChat, "m1", plain);
    keep_saved(d, kChat, "m1");
    // Lengths up to 40 start the window both inside the short tail and before it. With 15 bytes
    // past 2 MiB, length 15 begins exactly at 2,097,152 and length 16 one byte earlier.
    for (std::uint64_t len = 1; len <= 40; ++len) {
      SCOPED_TRACE(len);
      const std::uint64_t offset = size - len;
      const std::string want = plain.substr(static_cast<std::size_t>(offset));
      EXPECT_EQ(bytes_of(d.call("attachment_read",
                                {{"conversation", kChat}, {"id", "m1"}, {"offset", offset}, {"len", len}})),
                want);
      EXPECT_EQ(bytes_of(d.call("saved_attachment_read", {{"id", "m1"}, {"offset", offset}, {"len", len}})),
                want);
      // and a window of that length inside the file holds exactly that many bytes
      EXPECT_EQ(bytes_of(d.call("attachment_read",
                                {{"conversation", kChat}, {"id", "m1"}, {"offset", 1000}, {"len", len}})),
                plain.substr(1000, static_cast<std::size_t>(len)));
    }
  }
}

TEST(DecryptedReads, AFileIsNamedOnlyByAnAttachmentId) {
  LocalDevice d;
  add_chat(d, kChat);
  add_sealed(d, kChat, "m1", "secret");
  keep_saved(d, kChat, "m1");
  // a stored entry whose id is a path: refused before it names any file
  d.state().rich.saved["m1"].message.att->id = "../state.zolt";
  // Only the saved copy was changed; the message in the conversation keeps its valid id. Joined to
  // the attachments folder, this id would lead one level up, so it must be refused as an id and
  // not merely fail to open.
  EXPECT_EQ(d.call("saved_attachment_read", {{"id", "m1"}, {"offset", 0}, {"len", 5}}),
            bad("security: not an attachment id"));
  // A target is queued so that a save which got as far as writing would leave a file there. The
  // check at the end shows that none appeared.
  d.platform->saves.push_back(d.dir.path() / "out.txt");
  EXPECT_EQ(d.call("attachment_save",
                   {{"conversation", ""}, {"id", "m1"}, {"saved", true}, {"name", "a"}, {"mime", ""}}),
            bad("security: not an attachment id"));
  EXPECT_FALSE(fs::exists(d.dir.path() / "out.txt"));
}

TEST(SavingAndSharing, SavingReplacesTheChosenFileOnlyWhenTheCopyIsWhole) {
  LocalDevice d;
  add_chat(d, kChat);
  const std::string plain = pattern(700000);
  const auto a = add_sealed(d, kChat, "m1", plain);
  keep_saved(d, kChat, "m1");
  const fs::path target = d.dir.path() / "report.bin";
  EXPECT_EQ(
      d.call("attachment_save",
             {{"conversation", kChat}, {"id", "m1"}, {"saved", false}, {"name", "a"}, {"mime", 7}}),
      bad("invalid args `mime` for command `attachment_save`: invalid type: integer `7`, expected a string"));
  // Saves the same message either from the conversation or from the saved entry, where the
  // conversation is passed as empty. The name holds a slash and a control character, and both must
  // be gone from the name the dialog proposes.
  auto save_ok = [&](bool saved) {
    return d.call("attachment_save", {{"conversation", saved ? "" : kChat},
                                      {"id", "m1"},
                                      {"saved", saved},
                                      {"name", "re/port\x07.bin"},
                                      {"mime", "anything"}});
  };
  // An empty optional stands for a dialog the person cancelled. The answer is null and no file is
  // made.
  d.platform->saves = {std::optional<fs::path>{}};
  EXPECT_EQ(save_ok(false), "null");
  EXPECT_EQ(d.platform->proposed.back(), "report.bin");
  EXPECT_FALSE(fs::exists(target));

  app_test::write_text(target, "the person's own file");
  d.platform->saves = {target};
  // With this umask an ordinary new file could be read by others, so the owner-only mode checked
  // below has to be set by the save. The old value returns before the next checks.
  const mode_t was = ::umask(022);  // Debian's default: files anyone may read
  EXPECT_EQ(save_ok(false), app::Answer(nlohmann::json("Saved to " + target.string()).dump()));
  ::umask(was);
  EXPECT_EQ(app_test::read_text(target), plain);
  // the plaintext of an encrypted file is the person's own, whatever the umask
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // damaged past its first chunk: the copy fails midway and the file there stays as it was
  app_test::write_text(target, "the person's own file");
  const fs::path file = att::attachments_dir(d.state()) / a.id;
  // The sealed bytes are kept, so the file can be damaged, then removed, and finally put back as
  // it was.
  const std::string good = app_test::read_text(file);
  {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(400000);
    f.put('\x01');
  }
  d.platform->saves = {target};
  // The same failure as in a read, but with "storage: " in front, because here it comes up while
  // the copy is being written. The saved entry is used this time and depends on the same store
  // file.
  EXPECT_EQ(save_ok(true), bad("storage: security: attachment does not decrypt (wrong key or altered file)"));
  EXPECT_EQ(app_test::read_text(target), "the person's own file");
  // its store file gone: the same
  fs::remove(file);
  d.platform->saves = {target};
  EXPECT_EQ(save_ok(true), bad("this attachment has not been downloaded"));
  EXPECT_EQ(app_test::read_text(target), "the person's own file");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(d.dir.path())) left.push_back(e.path().filename().string());
  for (const auto& name : left)
    EXPECT_FALSE(name.ends_with(".part")) << name;  // nothing half-written beside it
  // With the sealed file restored the same save succeeds, so the two failures before it left
  // nothing behind that blocks a retry.
  app_test::write_text(file, good);
  d.platform->saves = {target};
  EXPECT_TRUE(save_ok(true));
  EXPECT_EQ(app_test::read_text(target), plain);
}

// A save that cannot write where the person chose fails with the system's own reason for it,
// and leaves nothing there.
TEST(SavingAndSharing, ASaveThatCannotWriteSaysWhy) {
  LocalDevice d;
  add_chat(d, kChat);
  add_sealed(d, kChat, "m1", "saved bytes");
  const fs::path folder = d.dir.path() / "Pictures";
  // The folder is not empty, so a save that tried to clear the way for its file would lose
  // something that the check at the end looks for.
  fs::create_directories(folder / "inside");
  app_test::write_text(d.dir.path() / "plain.txt", "a file");
  struct Case {
    fs::path target;
    std::string why;
  };
  // Three ways for a target to be impossible: it is itself a folder, its parent does not exist, or
  // its parent is a plain file. Each must give the system's own text for that case.
  const Case cases[] = {
      {folder, "storage: Is a directory"},
      {d.dir.path() / "gone" / "a.bin", "storage: No such file or directory"},
      {d.dir.path() / "plain.txt" / "a.bin", "storage: Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.string());
    d.platform->saves = {c.target};
    EXPECT_EQ(
        d.call("attachment_save",
               {{"conversation", kChat}, {"id", "m1"}, {"saved", false}, {"name", "a.bin"}, {"mime", ""}}),
        bad(c.why));
  }
  EXPECT_TRUE(fs::is_directory(folder / "inside")) << "the folder chosen keeps what it holds";
  EXPECT_EQ(app_test::read_text(d.dir.path() / "plain.txt"), "a file");
  for (const auto& e : fs::recursive_directory_iterator(d.dir.path()))
    EXPECT_FALSE(e.path().filename().string().ends_with(".part")) << e.path();
}

TEST(SavingAndSharing, AShareWithoutAShareUiLeavesNoCopy) {
  LocalDevice d;
  add_chat(d, kChat);
  add_sealed(d, kChat, "m1", "shared bytes");
  const nlohmann::json args = {
      {"conversation", kChat}, {"id", "m1"}, {"saved", false}, {"name", "a/b.txt"}, {"mime", ""}};
  // A system without a Share UI says so, and a share there decrypts nothing at all.
  EXPECT_EQ(d.call("share_ui_available"), "false");
  // The same message as for a Share UI that fails to open, but nothing may be decrypted to get
  // there. That is why the recorded shares are still empty and no ab.txt exists anywhere below.
  EXPECT_EQ(d.call("attachment_share", args), bad("the share UI did not open"));
  EXPECT_TRUE(d.platform->shared.empty());
  for (const auto& e : fs::recursive_directory_iterator(d.dir.path()))
    EXPECT_NE(e.path().filename(), "ab.txt") << "no decrypted copy: " << e.path();
  // One with a Share UI that does not open: the copy goes at once.
  d.platform->share_ui = true;
  EXPECT_EQ(d.call("share_ui_available"), "true");
  EXPECT_EQ(d.call("attachment_share", args), bad("the share UI did not open"));
  ASSERT_EQ(d.platform->shared.size(), 1u);
  EXPECT_EQ(d.platform->shared[0].filename(), "ab.txt");
  // The copy sits in a folder of its own, and that folder goes with it when the Share UI does not
  // open.
  EXPECT_FALSE(fs::exists(d.platform->shared[0].parent_path()));
  d.platform->share_answer = std::string("share-ui");
  EXPECT_EQ(d.call("attachment_share", args), "\"share-ui\"");
  ASSERT_EQ(d.platform->shared.size(), 2u);
  EXPECT_EQ(app_test::read_text(d.platform->shared[1]), "shared bytes");  // kept for the Share UI a while
}

TEST(DeleteForMe, TheFileGoesOnlyWhenNothingElseUsesIt) {
  LocalDevice d;
  add_chat(d, kChat);
  add_chat(d, kOther);
  const auto lone = add_sealed(d, kChat, "m1", "one");
  // Two lines with one id and one attachment. Deleting m1 has to remove both, and must not count
  // the second line as another user of the file, or the file would stay for good.
  d.state().messages.append(kChat, *d.state().messages.find(kChat, "m1"));  // the same id twice
  const auto kept = add_sealed(d, kChat, "m2", "two");
  // The saved entry still points at the file of m2, so deleting the message from the conversation
  // must leave that file in place.
  keep_saved(d, kChat, "m2");
  const auto shared = add_sealed(d, kChat, "m3", "three");
  {
    // The copy in the other conversation has its own message id but the same attachment id, so use
    // of a file must be judged by the attachment, across conversations.
    auto copy = *d.state().messages.find(kChat, "m3");
    copy.id = "m9";
    d.state().messages.append(kOther, copy);
  }
  const fs::path store = att::attachments_dir(d.state());
  auto del = [&](const std::string& conversation, const std::string& id) {
    return d.call("delete_local", {{"conversation", conversation}, {"id", id}});
  };
  EXPECT_EQ(del(kChat, "m1"), "null");
  EXPECT_FALSE(fs::exists(store / lone.id));
  EXPECT_EQ(del(kChat, "m2"), "null");
  EXPECT_TRUE(fs::exists(store / kept.id));
  EXPECT_EQ(del(kChat, "m3"), "null");
  EXPECT_TRUE(fs::exists(store / shared.id));
  EXPECT_TRUE(d.state().messages.list(kChat).empty());
  // m9 exists, but not in the conversation named here. Unknown conversations and unknown messages
  // both answer null, and the count below shows that m9 was not touched.
  EXPECT_EQ(del(std::string(32, 'f'), "m9"), "null");
  EXPECT_EQ(del(kOther, "zz"), "null");
  EXPECT_EQ(d.state().messages.list(kOther).size(), 1u);
  EXPECT_TRUE(d.saved());
}

TEST(Avatars, SetTakeAndList) {
  LocalDevice d;
  // 49,152 bytes, exactly 48 KiB, with the three bytes a JPEG begins with. This size is accepted
  // further down, while one byte more is among the refused cases.
  std::string jpeg(49152, 'j');
  jpeg[0] = '\xFF', jpeg[1] = '\xD8', jpeg[2] = '\xFF';
  // Has only the first four of the eight bytes in a PNG signature. That is too little for
  // avatar_set, which refuses it, yet the list below still shows such a picture as a PNG.
  const std::string png4 = std::string("\x89PNG", 4) + "rest";
  struct Case {
    nlohmann::json data;
    app::Answer answer;
  };
  const Case refused[] = {
      {b64(jpeg + "j"), bad("picture must be a JPEG, PNG or WebP under 48 KiB")},
      {"", bad("picture must be a JPEG, PNG or WebP under 48 KiB")},
      {b64(png4), bad("picture must be a JPEG, PNG or WebP under 48 KiB")},
      {"no base64", bad("bad data")},
      {5, bad("invalid args `data` for command `avatar_set`: invalid type: integer `5`, expected a string")},
  };
  // A picture waiting from the home server, put there so that the comparison after the refused
  // calls would notice if one of them had changed the profile.
  d.state().rich.profile.from_home = b64(jpeg);
  const auto before = d.state().rich.profile;
  for (const auto& c : refused)
    EXPECT_EQ(d.call("avatar_set", {{"data", c.data}}), c.answer) << c.data.dump();
  EXPECT_EQ(d.state().rich.profile, before);

  // The waiting picture is handed out once. The second call answers null, so the caller has to
  // keep what it got.
  EXPECT_EQ(d.call("avatar_home"), app::Answer("\"" + b64(jpeg) + "\""));
  EXPECT_EQ(d.call("avatar_home"), "null");
  EXPECT_EQ(d.call("avatar_set", {{"data", b64(jpeg)}}), "null");
  EXPECT_EQ(d.state().rich.profile.removed_at, 0u);
  d.state().rich.profile.others["zed@h.x"] = {b64(png4), 1};
  d.state().rich.profile.others["bob@h.x"] = {b64("GIF89a......"), 1};
  d.state().rich.profile.others["amy@h.x"] = {"not base64", 1};
  d.state().rich.profile.others["ann@h.x"] = {b64(png4), 1};  // the own account: the own picture wins
  auto list = d.ok("avatars");
  EXPECT_EQ(list, nlohmann::json({{"ann@h.x", "data:image/jpeg;base64," + b64(jpeg)},
                                  {"zed@h.x", "data:image/png;base64," + b64(png4)}}));
  // Null removes the own picture and notes the time in removed_at, which had stayed 0 while a
  // picture was set.
  EXPECT_EQ(d.call("avatar_set", {{"data", nullptr}}), "null");
  EXPECT_FALSE(d.state().rich.profile.mine);
  EXPECT_GT(d.state().rich.profile.removed_at, 0u);
  d.state().rich.profile.others.clear();
  EXPECT_EQ(d.call("avatars"), "{}");
}

TEST(DeskCommands, SharesNotesAndTargets) {
  LocalDevice d;
  EXPECT_EQ(d.call("share_pending"), "null");
  d.backend.pending_share().put({"first", {}, app::share::ShareSource::open, std::nullopt});
  // Only one share waits at a time: this one replaces the first. Reading it takes it away, so the
  // second read below gets null.
  d.backend.pending_share().put({"second", {}, app::share::ShareSource::drop, app::share::DropPoint{3, 4}});
  EXPECT_EQ(d.call("share_pending"), R"({"text":"second","items":[],"source":"drop","at":[3.0,4.0]})");
  EXPECT_EQ(d.call("share_pending"), "null");
  EXPECT_EQ(d.call("text_share", {{"text", ""}}), "false");
  EXPECT_EQ(d.call("note_capture"), R"({"engine":"webview","voice":true,"video":true,"why":null})");
  for (bool v : {true, false}) {
    EXPECT_EQ(d.call("note_rec_start", {{"video", v}}), bad("this platform records in the window"));
    EXPECT_EQ(d.call("note_rec_stop", {{"send", v}}), bad("this platform records in the window"));
  }
  EXPECT_EQ(d.call("note_rec_start"), bad("invalid args `video` for command `note_rec_start`: command "
                                          "note_rec_start missing required key video"));

  // the clipboard's files wait as a share from "paste"
  const fs::path file = d.dir.path() / "copied.png";
  app_test::write_text(file, "png bytes");
  // The second path does not exist. It is skipped, and the count in the answer covers just the
  // file that could be staged.
  d.platform->clipboard = {file, d.dir.path() / "gone.txt"};
  EXPECT_EQ(d.call("clipboard_files"), "1");
  auto share = d.ok("share_pending");
  EXPECT_EQ(share["source"], "paste");
  ASSERT_EQ(share["items"].size(), 1u);
  EXPECT_EQ(share["items"][0]["mime"], "image/png");
  EXPECT_EQ(d.host.events().back().first, "zolt://share");

  // One more than the 32 allowed. All are the same id, so the limit applies to the list as it was
  // sent and not to the distinct conversations in it.
  std::vector<std::string> many(33, kChat);
  for (const auto& targets : {std::vector<std::string>{}, many})
    EXPECT_EQ(d.call("forward", {{"conversation", kChat}, {"id", "m"}, {"targets", targets}}),
              bad("choose 1 to 32 conversations"));
  // A single target passes the count check, so the unknown message is what is reported now.
  EXPECT_EQ(d.call("forward", {{"conversation", kChat}, {"id", "m"}, {"targets", {kChat}}}),
            bad("not found"));
  // Neither the conversation nor the message exists, yet the emoji is what gets refused, so it is
  // checked first.
  EXPECT_EQ(d.call("react", {{"conversation", kChat}, {"id", "m"}, {"emoji", "A"}}), bad("not an emoji"));
  EXPECT_EQ(d.call("outbox_retry", {{"id", "nope"}}), bad("not found"));
}

TEST(Reactions, ChecksComeInTheirOrder) {
  LocalDevice d;
  add_chat(d, kChat);
  zolt_client::Message line;
  line.id = "s1";
  line.system = "bob joined";
  d.state().messages.append(kChat, line);
  // Each of these characters takes two bytes in UTF-8, so the text is 24 bytes long. It is
  // accepted and thirteen characters are not, so the limit counts characters rather than bytes.
  const std::string twelve = "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9";
  struct Case {
    nlohmann::json emoji;
    std::string id;
    std::string error;
  };
  // The first four cases name a real line but carry a bad emoji: a plain letter, nothing, one
  // character too many, and a space in the middle. Null passes the emoji check, so there it is the
  // unknown message that is reported.
  const Case cases[] = {
      {"A", "s1", "not an emoji"},
      {"", "s1", "not an emoji"},
      {twelve + "\u00e9", "s1", "not an emoji"},
      {"\u00e9 \u00e9", "s1", "not an emoji"},
      {twelve, "s1", "not found"},  // twelve characters are an emoji; a system line is no message to react to
      {nullptr, "zz", "not found"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(d.call("react", {{"conversation", kChat}, {"id", c.id}, {"emoji", c.emoji}}), bad(c.error))
        << c.emoji.dump();
  d.state().conversations[kChat].archived = true;
  // The message id is unknown, but the answer speaks of the archive, so that is checked before the
  // message is looked up.
  EXPECT_EQ(d.call("react", {{"conversation", kChat}, {"id", "zz"}, {"emoji", twelve}}),
            bad("this conversation is archived (read-only); unarchive it to post"));
}

}  // namespace

namespace {

// Every argument is checked before anything runs: a missing key, a wrong type, a negative or
// fractional count, each with the dispatcher's text and nothing changed.
TEST(RichArguments, RefusedBeforeAnythingRuns) {
  LocalDevice d;
  add_chat(d, kChat);
  add_sealed(d, kChat, "m1", "bytes");
  const auto missing = [](std::string_view command, std::string_view key) {
    return bad("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
               "`: command " + std::string(command) + " missing required key " + std::string(key));
  };
  // Called with no arguments at all, a command names the first key it looks for. The pairs
  // therefore fix the order of the checks as well as the wording.
  const std::pair<const char*, const char*> first_required[] = {
      {"attachment_stage_bytes", "name"},
      {"attachment_staged_read", "token"},
      {"attachment_unstage", "token"},
      {"attachment_send", "conversation"},
      {"attachment_fetch", "conversation"},
      {"attachment_read", "conversation"},
      {"saved_attachment_read", "id"},
      {"attachment_save", "conversation"},
      {"attachment_share", "conversation"},
      {"delete_local", "conversation"},
      {"send_message", "conversation"},
      {"react", "conversation"},
      {"forward", "conversation"},
      {"outbox_retry", "id"},
      {"text_share", "text"},
      {"note_rec_stop", "send"},
      {"gif_media", "path"},
  };
  for (const auto& [command, key] : first_required)
    EXPECT_EQ(d.call(command, {}), missing(command, key)) << command;

  // A valid request for a message that exists, so in the cases built from it the one changed key
  // is the only possible reason for a refusal.
  const nlohmann::json read = {{"conversation", kChat}, {"id", "m1"}, {"offset", 0}, {"len", 5}};
  struct Case {
    const char* command;
    nlohmann::json args;
    std::string key, message;
  };
  // Takes the base by value, so changing a key here leaves read and send as they were for the next
  // case.
  const auto with = [](nlohmann::json base, const char* key, nlohmann::json value) {
    base[key] = std::move(value);
    return base;
  };
  // The token is unknown to the store, so a case that reached the command itself would answer that
  // the file is no longer ready. The argument errors expected below show that it was not reached.
  const nlohmann::json send = {{"conversation", kChat}, {"token", "00"}, {"tag", "t"}};
  // Wrong values and wrong types are worded differently: -1 is an integer out of range, an
  // "invalid value", while 2.5 is an "invalid type". A plain string is not accepted as a list of
  // one target, nor the text "no" as a boolean.
  const Case cases[] = {
      {"attachment_read", with(read, "offset", -1), "offset", "invalid value: integer `-1`, expected u64"},
      {"attachment_read", with(read, "len", 2.5), "len", "invalid type: floating point `2.5`, expected u64"},
      {"attachment_read", with(read, "id", 7), "id", "invalid type: integer `7`, expected a string"},
      {"saved_attachment_read",
       {{"id", "m1"}, {"offset", -1}, {"len", 1}},
       "offset",
       "invalid value: integer `-1`, expected u64"},
      {"attachment_send", with(send, "dur", -1), "dur", "invalid value: integer `-1`, expected u64"},
      {"attachment_send", with(send, "h", 2.5), "h", "invalid type: floating point `2.5`, expected u32"},
      {"attachment_send", with(send, "note", true), "note",
       "invalid type: boolean `true`, expected a string"},
      {"attachment_save",
       {{"conversation", kChat}, {"id", "m1"}, {"saved", "no"}, {"name", "a"}, {"mime", ""}},
       "saved",
       "invalid type: string \"no\", expected a boolean"},
      {"forward",
       {{"conversation", kChat}, {"id", "m1"}, {"targets", kChat}},
       "targets",
       "invalid type: string \"" + kChat + "\", expected a sequence"},
      {"react",
       {{"conversation", kChat}, {"id", "m1"}, {"emoji", 5}},
       "emoji",
       "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(d.call(c.command, c.args),
              bad("invalid args `" + c.key + "` for command `" + c.command + "`: " + c.message))
        << c.command << " " << c.args.dump();
  // delete_local and forward were among the refused calls, so the one message still being there
  // shows that none of them ran.
  EXPECT_EQ(d.state().messages.list(kChat).size(), 1u);
}

}  // namespace
