// Call recordings through the dispatcher: the notice before any file, the media types, the free
// space, chunks as raw bytes and their limits, finishing, cancelling, saving through the save
// dialog without ever truncating a chosen file first, and the clean-up after a killed run.
#include "app/rec/rec.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <regex>
#include <set>

#include "local_support.hpp"
#include "zolt_client/recording/recording.hpp"
#include "zolt_testing/fork.hpp"

namespace rec_test {
namespace {

namespace fs = std::filesystem;
namespace rec = app::rec;
using app_test::LocalDevice;
using app_test::read_text;
using app_test::write_text;

// The calls side as a test sets it: who was told what, whether telling is refused, which calls
// are live; and the free space the volume reports.
struct FakeCalls {
  // Each hook takes this before it touches the fields below, and part_files runs inside the
  // announce hook with it already held, so part_files must not lock it again.
  std::mutex m;
  std::vector<std::pair<std::string, bool>> told;
  // While set, the announce hook fails with this text and adds nothing to told. The file count is
  // still recorded, because it is taken before this is looked at.
  std::optional<std::string> refuse;
  // Calls the live hook answers true for. Emptying the set makes a recording that is already
  // running stale, which lets the next start replace it.
  std::set<std::string> live{"c1"};
  fs::path dir;                              // the recordings folder
  std::vector<std::size_t> files_when_told;  // .part files there at each notice
  // 50 GiB, far above the 1 GiB a recording needs, so tests that are not about space never meet
  // that limit.
  std::uint64_t free = std::uint64_t{50} << 30;
  // Wins over free: while set, the query fails with this text whatever number free holds.
  std::optional<std::string> free_error;
  // Counts failed queries too, since it goes up before free_error is looked at.
  int free_asked = 0;

  // Uses the error-code forms of the iterator, so a folder that does not exist yet counts as zero
  // files instead of throwing inside the hook. The comparison adds 0 or 1 for each entry.
  std::size_t part_files() {
    std::error_code ec;
    std::size_t n = 0;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      n += it->path().extension() == ".part";
    return n;
  }

  // Must run before the first start. The hooks capture this object by its address, so it has to
  // stay where it is while the backend may still call them.
  void install(LocalDevice& d) {
    dir = rec::recordings_dir(d.backend);
    rec::CallHooks h;
    h.announce = [this](app::Session&, std::string_view call,
                        bool on) -> std::expected<std::vector<zolt_client::ClientEvent>, zolt_client::Error> {
      std::lock_guard l(m);
      // Counted before the refusal below, so the entry shows the folder as it was at the moment of
      // the notice, whether or not the notice went through.
      files_when_told.push_back(part_files());
      if (refuse) return std::unexpected(zolt_client::Error::invalid(*refuse));
      told.emplace_back(call, on);
      // One event is enough to follow it both ways: into the events field of the start's answer
      // and out to the page through the host.
      return std::vector<zolt_client::ClientEvent>{zolt_client::ClientEvent{zolt_client::event::Later{}}};
    };
    h.live = [this](app::Session&, std::string_view call) {
      std::lock_guard l(m);
      return live.contains(std::string(call));
    };
    d.backend.recordings().set_calls(std::move(h));
    d.backend.recordings().set_free_space(
        [this](const fs::path&) -> std::expected<std::uint64_t, std::string> {
          std::lock_guard l(m);
          ++free_asked;
          if (free_error) return std::unexpected(*free_error);
          return free;
        });
  }
};

// A device whose backend already has the fake hooks, so a test can start a recording at once and
// steer the outcome through calls.
struct Fixture {
  LocalDevice d;
  FakeCalls calls;
  Fixture() { calls.install(d); }

  // Returns the new token, or an empty string after recording a test failure. A refusal therefore
  // fails the test here, but does not stop it.
  std::string start(const std::string& call = "c1", const std::string& mime = "video/webm;codecs=vp9,opus") {
    auto a = d.call("call_rec_start", {{"call", call}, {"mime", mime}});
    EXPECT_TRUE(a) << a.error();
    return a ? nlohmann::json::parse(*a)["token"].get<std::string>() : "";
  }
  // Raw requests answer through a callback, so a promise turns the answer into a return value and
  // get() waits until the callback has run. With nullopt as the token, no x-rec-token header is
  // sent at all, which differs from sending a wrong one.
  app::Answer chunk(std::string body, std::optional<std::string> token) {
    app::RawRequest r;
    r.body = std::move(body);
    if (token) r.headers.emplace_back("x-rec-token", *token);
    std::promise<app::Answer> p;
    EXPECT_TRUE(d.dispatcher.invoke_raw("call_rec_chunk", std::move(r),
                                        [&](app::Answer a) { p.set_value(std::move(a)); }));
    return p.get_future().get();
  }
  // Lists whatever lies in the folder, not just .part files, so an empty result means that nothing
  // at all was left behind. A missing folder gives an empty list as well.
  std::vector<fs::path> files() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(calls.dir, ec), end; !ec && it != end; it.increment(ec))
      out.push_back(it->path());
    return out;
  }
};

// Bytes that climb from the seed and start again after 23. From 'a' they run to 'w'; from 'k'
// (107) they reach 129, past ASCII, so bytes that are not text are covered too. Different seeds
// make two pieces tell apart if they were swapped.
std::string bytes_of(std::size_t n, char seed = 'a') {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 23);
  return s;
}

// Parameters after the semicolon, capitals and surrounding spaces do not matter, but the type
// itself must match whole: "video/webmx" is refused although it begins with a known type.
TEST(RecordingMediaTypes, CanonicalTypesAndExtensions) {
  const std::pair<const char*, std::optional<rec::MediaType>> cases[] = {
      {"video/webm;codecs=vp9,opus", rec::MediaType{"video/webm", "webm"}},
      {"  VIDEO/WEBM ; codecs=vp8", rec::MediaType{"video/webm", "webm"}},
      {"audio/webm", rec::MediaType{"audio/webm", "weba"}},
      {"video/mp4", rec::MediaType{"video/mp4", "mp4"}},
      {"audio/mp4;codecs=mp4a.40.2", rec::MediaType{"audio/mp4", "m4a"}},
      {"audio/ogg;codecs=opus", rec::MediaType{"audio/ogg", "ogg"}},
      {"audio/wav", std::nullopt},
      {"video/webmx", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [mime, want] : cases) EXPECT_EQ(rec::extension_for_mime(mime), want) << mime;
}

// The right extension ends up there exactly once: repeats are stripped and one is added back. A
// different extension counts as part of the name, so "Meeting.weba" saved as webm becomes
// "Meeting.weba.webm". A name with nothing usable left falls back to "file".
TEST(RecordingSaveNames, SuggestedNameAndKind) {
  EXPECT_EQ(rec::suggested_name("Meeting", "webm"), "Meeting.webm");
  EXPECT_EQ(rec::suggested_name("Meeting.webm", "webm"), "Meeting.webm");
  EXPECT_EQ(rec::suggested_name("Meeting.webm.webm", "webm"), "Meeting.webm");
  EXPECT_EQ(rec::suggested_name("Meeting.weba", "webm"), "Meeting.weba.webm");
  EXPECT_EQ(rec::suggested_name("***", "ogg"), "file.ogg");
  EXPECT_EQ(rec::suggested_name("a/b:c", "mp4"), "abc.mp4");
  // This label becomes the name of the save dialog's file filter, as the save tests below check.
  EXPECT_EQ(rec::kind_label("video/webm"), "Video");
  EXPECT_EQ(rec::kind_label("audio/webm"), "Audio");
}

TEST(RecordingCommands, StartTellsTheCallBeforeAnyFileExists) {
  Fixture f;
  auto a = f.d.call("call_rec_start", {{"call", "c1"}, {"mime", "audio/ogg;codecs=opus"}});
  ASSERT_TRUE(a) << a.error();
  // The raw text is matched as well as the parsed value, because nlohmann::json sorts object keys
  // and so cannot show the order in which the fields were written.
  auto j = nlohmann::json::parse(*a);
  // Fields in their order: token, mime, events.
  EXPECT_TRUE(
      std::regex_match(*a, std::regex(R"(\{"token":"[0-9a-f]{32}","mime":"audio/ogg","events":\[.*\]\})")))
      << *a;
  EXPECT_TRUE(std::regex_match(j["token"].get<std::string>(), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(j["mime"], "audio/ogg");
  EXPECT_EQ(j["events"], nlohmann::json::parse(R"([{"kind":"later"}])"));
  ASSERT_EQ(f.calls.told.size(), 1u);
  EXPECT_EQ(f.calls.told[0], (std::pair<std::string, bool>{"c1", true}));
  // The hook saw no .part file at the notice, while the next check finds the file once start has
  // answered. Together they fix the order: notice first, file second.
  EXPECT_EQ(f.calls.files_when_told, std::vector<std::size_t>{0});
  EXPECT_TRUE(fs::exists(zolt_client::recording::part_path(f.calls.dir, j["token"].get<std::string>())));
  // The notice's events reached the page too.
  auto events = f.d.host.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().first, "zolt://events");
}

// Each refusal is set up alone and removed before the next, so the error shows which check stopped
// the start. The list of notices must still be empty after the space failures, which holds only if
// free space is checked before the call is told.
TEST(RecordingCommands, StartsThatAreRefusedLeaveNothingBehind) {
  Fixture f;
  auto wav = f.d.call("call_rec_start", {{"call", "c1"}, {"mime", "Audio/WAV"}});
  ASSERT_FALSE(wav);
  // The error repeats the type as the caller wrote it, capitals included, not a canonical form.
  EXPECT_EQ(wav.error(), "ZOLT can't store recordings of type Audio/WAV");

  f.calls.refuse = "bob@h.x's app is too old to show a recording notice";
  auto refused = f.d.call("call_rec_start", {{"call", "c1"}, {"mime", "video/webm"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "bob@h.x's app is too old to show a recording notice");
  f.calls.refuse.reset();

  // 1,073,741,823 bytes, one short of 1 GiB, so this is the largest amount that is still refused.
  f.calls.free = (std::uint64_t{1} << 30) - 1;
  auto full = f.d.call("call_rec_start", {{"call", "c1"}, {"mime", "video/webm"}});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "Can't record: less than 1 GiB is free on this device");
  // free is still too low here, but the hook reports the error first. The system's text must reach
  // the caller unchanged rather than as a message about low space.
  f.calls.free_error = "Input/output error";
  auto broken = f.d.call("call_rec_start", {{"call", "c1"}, {"mime", "video/webm"}});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "Input/output error");

  EXPECT_TRUE(f.calls.told.empty());  // nobody was told of a recording that never began
  EXPECT_TRUE(f.files().empty());
  // A refused start must not stay registered, or the start at the end would fail with "a recording
  // is already running".
  EXPECT_FALSE(f.d.backend.recordings().active_token());

  // Exactly 1 GiB free is enough.
  f.calls.free_error.reset();
  f.calls.free = std::uint64_t{1} << 30;
  EXPECT_FALSE(f.start().empty());
}

TEST(RecordingCommands, NotSignedIn) {
  Fixture f;
  // Drops the session while the backend and its hooks stay in place, so the missing session alone
  // decides the answers.
  f.d.backend.state().session.reset();
  auto a = f.d.call("call_rec_start", {{"call", "c1"}, {"mime", "video/webm"}});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "not signed in");
  // The token "x" is unknown as well, so this shows that finish looks for the session before it
  // looks for the recording.
  auto fin = f.d.call("call_rec_finish", {{"token", "x"}});
  ASSERT_FALSE(fin);
  EXPECT_EQ(fin.error(), "not signed in");
  // Cancel answers null with no session, as it does for an unknown token, so the page can call it
  // without checking first.
  EXPECT_EQ(f.d.call("call_rec_cancel", {{"token", "x"}}).value(), "null");
}

TEST(RecordingCommands, OneRunningRecordingAndAStaleOneReplaced) {
  Fixture f;
  const std::string first = f.start("c1");
  auto again = f.d.call("call_rec_start", {{"call", "c2"}, {"mime", "video/webm"}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "a recording is already running");
  EXPECT_EQ(f.calls.told.size(), 1u);  // refused before any notice
  // Once its call has ended the old recording is stale: it goes, without a notice.
  f.calls.live.clear();
  // The live set is empty now, so c2 is not live either, and yet the start succeeds. What is asked
  // is whether the call of the old recording is live, not that of the new one.
  const std::string second = f.start("c2");
  EXPECT_NE(second, first);
  EXPECT_FALSE(fs::exists(zolt_client::recording::part_path(f.calls.dir, first)));
  // No {"c1", false} entry: replacing a stale recording does not tell its ended call that
  // recording stopped.
  EXPECT_EQ(f.calls.told, (std::vector<std::pair<std::string, bool>>{{"c1", true}, {"c2", true}}));
}

// The cases run one after another against the same running recording, so each refusal must also
// leave it able to take the next chunk.
TEST(RecordingCommands, ChunksAreRawBytesWithinTheirLimits) {
  Fixture f;
  const std::string token = f.start();
  auto json_call = f.d.call("call_rec_chunk", {{"data", "AAAA"}});
  ASSERT_FALSE(json_call);
  EXPECT_EQ(json_call.error(), "recording chunks are sent as raw bytes");
  struct Case {
    const char* name;
    std::size_t size;
    std::optional<std::string> token;
    const char* error;  // nullptr: accepted
  };
  std::string upper = token;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values,
  // which a plain char can hold.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // 8 MiB is 8,388,608 bytes and is accepted, while 8,388,609 is refused. The token is compared
  // exactly, so capitals or one extra character make it the token of no recording, with the same
  // error as a missing header. An empty chunk is valid and adds nothing.
  const Case cases[] = {
      {"exactly 8 MiB", std::size_t{8} << 20, token, nullptr},
      {"one byte more", (std::size_t{8} << 20) + 1, token, "recording chunk larger than 8 MiB"},
      {"no header", 10, std::nullopt, "no such recording"},
      {"another recording's token", 10, std::string(32, 'a'), "no such recording"},
      {"the token with a control character", 10, token + "\x01", "no such recording"},
      {"the token in capitals", 10, upper, "no such recording"},
      {"an empty chunk", 0, token, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = f.chunk(bytes_of(c.size), c.token);
    if (c.error) {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error(), c.error);
    } else {
      ASSERT_TRUE(a) << a.error();
      EXPECT_EQ(*a, "null");
    }
  }
  auto fin = f.d.call("call_rec_finish", {{"token", token}});
  ASSERT_TRUE(fin) << fin.error();
  EXPECT_EQ(*fin, std::to_string(std::size_t{8} << 20));  // only the accepted bytes
}

// Bytes add up from chunk to chunk, and free space is asked for again once the sum passes
// 67,108,863. Seven chunks of 8 MiB make 58,720,256, which is below it; the eighth makes
// 67,108,864 and triggers the query.
TEST(RecordingCommands, FreeSpaceIsCheckedEvery64MiBAndStopsNothingElse) {
  Fixture f;
  const std::string token = f.start();
  // The one query so far is the start's own, so the counts below go up from 1.
  EXPECT_EQ(f.calls.free_asked, 1);
  const std::string eight(std::size_t{8} << 20, 'x');
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(f.chunk(eight, token)) << i;
  EXPECT_EQ(f.calls.free_asked, 1);  // 56 MiB: not yet
  f.calls.free = 1000;
  auto stopped = f.chunk(eight, token);  // 64 MiB: above 67,108,863
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "Recording stopped: less than 1 GiB is free on this device");
  EXPECT_EQ(f.calls.free_asked, 2);
  EXPECT_EQ(f.d.backend.recordings().active_token(), token);  // still running
  ASSERT_TRUE(f.chunk("tail", token));                        // the sum began again at 0
  EXPECT_EQ(f.calls.free_asked, 2);
  auto fin = f.d.call("call_rec_finish", {{"token", token}});
  ASSERT_TRUE(fin);
  // 58,720,260 bytes: seven full chunks and the four of "tail". The eighth chunk is not among
  // them, so the space check comes before the chunk is stored.
  EXPECT_EQ(*fin, std::to_string(7 * (std::size_t{8} << 20) + 4));
}

TEST(RecordingCommands, FinishThenSaveWhereThePersonChooses) {
  Fixture f;
  const std::string token = f.start();
  // 900,000 bytes in two parts with different seeds, so chunks stored in the wrong order would not
  // compare equal after the save.
  const std::string media = bytes_of(600000) + bytes_of(300000, 'k');
  ASSERT_TRUE(f.chunk(media.substr(0, 600000), token));
  ASSERT_TRUE(f.chunk(media.substr(600000), token));
  auto early = f.d.call("call_rec_save", {{"token", token}, {"name", "Meeting"}});
  ASSERT_FALSE(early);  // still running
  EXPECT_EQ(early.error(), "no such recording");

  auto fin = f.d.call("call_rec_finish", {{"token", token}});
  ASSERT_TRUE(fin) << fin.error();
  EXPECT_EQ(*fin, std::to_string(media.size()));
  EXPECT_EQ(f.calls.told.back(), (std::pair<std::string, bool>{"c1", false}));
  // The first finish moved the recording out of the running state, so a second one finds nothing
  // to end and must not send another stop notice.
  auto twice = f.d.call("call_rec_finish", {{"token", token}});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "no such recording");

  // Cancelled dialog: null, and the recording waits.
  f.d.platform->saves.push_back(std::nullopt);
  auto cancelled = f.d.call("call_rec_save", {{"token", token}, {"name", "Meeting.webm"}});
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_EQ(*cancelled, "null");
  // Still one proposal after two save calls: the early one was refused before a dialog opened. The
  // name already ended in .webm, so the extension was not doubled.
  ASSERT_EQ(f.d.platform->proposed.size(), 1u);
  EXPECT_EQ(f.d.platform->proposed[0], "Meeting.webm");
  ASSERT_EQ(f.d.platform->filters.size(), 1u);
  EXPECT_EQ(f.d.platform->filters[0].name, "Video");
  EXPECT_EQ(f.d.platform->filters[0].extensions, std::vector<std::string>{"webm"});

  // An existing file at the chosen place is replaced by the whole recording.
  const fs::path out = f.d.dir.path() / "chosen" / "Meeting.webm";
  fs::create_directories(out.parent_path());
  write_text(out, "an older file");
  f.d.platform->saves.push_back(out);
  // Under this umask a file created in the ordinary way would be readable by others, so the 0600
  // checked below must come from the save itself. The old umask is put back before the assertions,
  // so a failing one cannot leave it changed for later tests.
  const mode_t was = ::umask(022);  // Debian's default: files anyone may read
  auto saved = f.d.call("call_rec_save", {{"token", token}, {"name", "Meeting"}});
  ::umask(was);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(nlohmann::json::parse(*saved), "Saved to " + out.string());
  EXPECT_EQ(read_text(out), media);
  // a decrypted recording is the person's own, whatever the umask
  EXPECT_EQ(fs::status(out).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Exactly one entry, the saved file itself: no temporary copy of the plaintext may stay beside
  // it.
  EXPECT_EQ(std::distance(fs::directory_iterator(out.parent_path()), fs::directory_iterator()), 1);
  EXPECT_TRUE(f.files().empty());  // the encrypted copy is gone
  // A successful save ends the recording's life, so its token is unknown from here on.
  auto again = f.d.call("call_rec_save", {{"token", token}, {"name", "Meeting"}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "no such recording");
}

// A recording that fails to decrypt never touches a file already at the chosen place, leaves no
// other file there, and stays to be cancelled.
TEST(RecordingCommands, AFailedSaveKeepsTheChosenFileAsItWas) {
  Fixture f;
  const std::string token = f.start("c1", "audio/webm");
  ASSERT_TRUE(f.chunk(bytes_of(400000), token));
  ASSERT_TRUE(f.d.call("call_rec_finish", {{"token", token}}));
  const fs::path part = zolt_client::recording::part_path(f.calls.dir, token);
  {
    // Opened for reading and writing together, which keeps the contents: one byte in the middle
    // changes and the length stays the same. The damage can therefore be noticed only by
    // decrypting.
    std::fstream file(part, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(300000);
    file.put('\x55');
  }
  const fs::path out = f.d.dir.path() / "chosen" / "call.weba";
  fs::create_directories(out.parent_path());
  write_text(out, "keep this");
  // One dialog answer is queued and the first save uses it up. The second save finds none, and
  // that is how the dialog comes to fail further down.
  f.d.platform->saves.push_back(out);
  auto failed = f.d.call("call_rec_save", {{"token", token}, {"name", "call"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "security: the recording does not decrypt (wrong key, or the file was cut short or altered)");
  EXPECT_EQ(f.d.platform->filters.back().name, "Audio");
  EXPECT_EQ(f.d.platform->filters.back().extensions, std::vector<std::string>{"weba"});
  // The failure appears only while decrypting, so the old text can survive only if the chosen file
  // is not opened for writing before the whole recording has been read.
  EXPECT_EQ(read_text(out), "keep this");
  EXPECT_EQ(std::distance(fs::directory_iterator(out.parent_path()), fs::directory_iterator()), 1);
  // A broken dialog keeps it too; a cancel then deletes it.
  auto broke = f.d.call("call_rec_save", {{"token", token}, {"name", "call"}});
  ASSERT_FALSE(broke);
  EXPECT_EQ(broke.error(), "the dialog broke");
  EXPECT_TRUE(fs::exists(part));
  EXPECT_EQ(f.d.call("call_rec_cancel", {{"token", token}}).value(), "null");
  EXPECT_FALSE(fs::exists(part));
  EXPECT_TRUE(f.d.backend.recordings().finished_tokens().empty());
}

// Cancel answers null in every state tried here: unknown, running, already cancelled and finished.
// The states differ in whether the call is told and whether a file is deleted.
TEST(RecordingCommands, CancelEndsARunningOrFinishedRecordingAndIgnoresTheRest) {
  Fixture f;
  EXPECT_EQ(f.d.call("call_rec_cancel", {{"token", "unknown"}}).value(), "null");
  const std::string running = f.start();
  ASSERT_TRUE(f.chunk("abc", running));
  EXPECT_EQ(f.d.call("call_rec_cancel", {{"token", running}}).value(), "null");
  // Cancelling a running recording must send the stop notice, since the call was told that it
  // began.
  EXPECT_EQ(f.calls.told.back(), (std::pair<std::string, bool>{"c1", false}));
  EXPECT_TRUE(f.files().empty());
  EXPECT_FALSE(f.d.backend.recordings().active_token());
  EXPECT_EQ(f.d.call("call_rec_cancel", {{"token", running}}).value(), "null");

  // An empty recording finishes at 0 bytes in a 43-byte file; the page then cancels it.
  const std::string empty = f.start();
  ASSERT_EQ(f.d.call("call_rec_finish", {{"token", empty}}).value(), "0");
  EXPECT_EQ(fs::file_size(zolt_client::recording::part_path(f.calls.dir, empty)), 43u);
  const std::size_t told = f.calls.told.size();
  EXPECT_EQ(f.d.call("call_rec_cancel", {{"token", empty}}).value(), "null");
  EXPECT_EQ(f.calls.told.size(), told);  // a finished recording was already announced as stopped
  EXPECT_TRUE(f.files().empty());
}

// A run killed while it records leaves only a file named as a recording's, which nobody can read
// and the next start deletes; other files there stay.
TEST(RecordingCommands, ARecordingOfAKilledRunIsRemovedAtTheNextStart) {
  Fixture f;
  fs::create_directories(f.calls.dir);
  write_text(f.calls.dir / "notes.txt", "mine");
  // The child reports through this pipe that its bytes are written. Without it the parent could
  // kill the child before there was any file to clean up.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = zolt_testing::fork_when_quiet();
  ASSERT_GE(child, 0);
  // The child must not fall back into the test framework, so this branch ends in an endless wait.
  // It writes through the recording library directly and leaves the dispatcher alone.
  if (child == 0) {
    ::close(ready[0]);
    auto w = zolt_client::recording::create_default(
        zolt_client::recording::part_path(f.calls.dir, std::string(32, 'e')));
    // Long enough that at least one whole sealed segment reaches the disk, which the size check
    // below relies on.
    const std::string media(700000, 'm');
    bool ok = w && zolt_client::recording::append(*w, crypto::view(media));
    char c = ok ? '1' : '0';
    (void)!::write(ready[1], &c, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  // The parent has closed its own write end, so a child that dies early gives a read of 0 bytes
  // and a failed assertion instead of a wait without end.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, '1');
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Confirms that a signal ended the child, so no destructor or normal exit had a chance to tidy
  // up the file.
  ASSERT_TRUE(WIFSIGNALED(status));
  const fs::path left = zolt_client::recording::part_path(f.calls.dir, std::string(32, 'e'));
  ASSERT_TRUE(fs::exists(left));
  EXPECT_GE(fs::file_size(left), 27u + zolt_client::recording::kSealedSegmentBytes);
  // Called directly here, in the parent, in place of a real second start of the app.
  rec::clean_recordings(f.d.backend);
  EXPECT_FALSE(fs::exists(left));
  EXPECT_EQ(read_text(f.calls.dir / "notes.txt"), "mine");
}

// Uses a bare LocalDevice, so no call hooks were ever set. With nobody to tell, start must refuse
// rather than record without a notice, and the folder may be missing or empty but must hold
// nothing.
TEST(RecordingCommands, WithoutACallsTableNothingIsRecorded) {
  LocalDevice d;
  auto a = d.call("call_rec_start", {{"call", "c1"}, {"mime", "video/webm"}});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "not found");
  EXPECT_FALSE(fs::exists(rec::recordings_dir(d.backend)) && !fs::is_empty(rec::recordings_dir(d.backend)));
}

}  // namespace
}  // namespace rec_test
