// The upload and the download against the loopback test server: resuming, the retry rule, hostile
// replies, the store files left behind, and the local copies.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "../support.hpp"
#include "support.hpp"
#include "zolt_client/attachments/download.hpp"
#include "zolt_client/attachments/format.hpp"
#include "zolt_client/attachments/store.hpp"
#include "zolt_client/attachments/upload.hpp"
#include "zolt_client/state/folder_lock.hpp"
#include "zolt_proto/encoding.hpp"

namespace files_test {
namespace {

namespace att = zolt_client::attachments;
using integration::Device;
using zolt_client::Attachment;
using zolt_client::Error;
using ms = std::chrono::milliseconds;

// Waits asked for by the retry rule, without sleeping.
struct Waits {
  // Grows over all calls that share this object; tests that compare it per case clear it first.
  std::vector<ms> seen;
  // The returned function points at this object, which has to outlive the transfer using it.
  att::Sleep sleep() {
    return [this](ms w) { seen.push_back(w); };
  }
};

// Collects (done, total) pairs. The lock covers the callback; tests read seen without it, after
// the transfer has returned.
struct Reports {
  std::mutex m;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  att::Progress progress() {
    return [this](std::uint64_t d, std::uint64_t t) {
      std::lock_guard l(m);
      seen.emplace_back(d, t);
    };
  }
};

// Two enrolled devices with a state and store each: the sender uploads, the receiver downloads. No
// message travels between them; receive() writes the attachment record straight into the
// receiver's messages.
class Transfers : public integration::SharedServerTest {
 protected:
  void SetUp() override {
    SharedServerTest::SetUp();
    if (HasFatalFailure()) return;
    sender = integration::enroll_or_fail(*server, server->new_account("up"), "laptop");
    receiver = integration::enroll_or_fail(*server, server->new_account("down"), "desk");
  }

  // A sealed file of `size` pattern bytes in the sender's store, uploaded; the attachment record
  // the message would carry.
  Attachment sent(std::size_t size, std::uint32_t seed = 1) {
    // Seals, uploads and returns the record. It leaves its plaintext in plain, which the next call
    // overwrites, so comparisons with plain hold for the last file sent.
    const auto store = att::attachments_dir(sender.state());
    std::filesystem::create_directories(store);
    plain = pattern(size, seed);
    Attachment a = seal_bytes(plain, store / ".up-0000000000000001");
    auto up =
        att::upload_blob(sender.client(), store / ".up-0000000000000001", a.ct, std::nullopt, a.digest, {});
    // ASSERT macros cannot be used in a function that returns a value, so a failed upload is only
    // noted here. The zero id below then keeps the record well formed for the rest of the test.
    EXPECT_TRUE(up) << up.error();
    a.id = up ? up->id : std::string(64, '0');
    a.expires = up ? up->expires : 0;
    return a;
  }
  // The attachment as a message of the receiver's conversation "c", id "m".
  void receive(const Attachment& a, const std::string& msg = "m") {
    zolt_client::Message m;
    m.id = msg;
    m.att = a;
    receiver.state().messages.append("c", m);
  }
  std::filesystem::path store() const { return att::attachments_dir(receiver.state()); }
  std::filesystem::path final_file(const Attachment& a) const { return store() / a.id; }
  // Bytes are gathered under this name and the finished file appears under the bare id, so a test
  // can tell a kept partial download from a complete one.
  std::filesystem::path partial_file(const Attachment& a) const { return store() / (".dl-" + a.id); }
  void fault(nlohmann::json rule) const { server->fault(std::move(rule)); }
  void serve(const Attachment& a, const std::string& mode) const {
    // A failure here ends just this helper; the calling test carries on.
    ASSERT_TRUE(server->admin("POST", "/blobs/serve", {{"id", a.id}, {"mode", mode}}));
  }
  std::string blob_path(const Attachment& a) const { return "/v1/blobs/" + a.id; }

  std::expected<void, Error> download(const std::string& msg = "m", att::Progress p = {}, att::Sleep s = {}) {
    // Without a sleep of its own a test gets the recording one, so the retry rule runs through
    // without real pauses.
    return att::download(receiver.handle, "c", msg, p, s ? s : waits.sleep());
  }

  Device sender, receiver;
  crypto::Bytes plain;
  Waits waits;
};

TEST_F(Transfers, UploadFollowsTheServersCountAndCompletes) {
  const auto store = att::attachments_dir(sender.state());
  std::filesystem::create_directories(store);
  plain = pattern(5 * 1048576 + 10);
  const Attachment a = seal_bytes(plain, store / "f");
  Reports reports;
  auto up = att::upload_blob(sender.client(), store / "f", a.ct, 3600, a.digest, reports.progress());
  ASSERT_TRUE(up) << up.error();
  EXPECT_TRUE(zolt_proto::is_lower_hex(up->id, 64));
  const std::uint64_t m = 1048576;  // the test server proposes 1 MiB parts
  // Sealing makes the file slightly longer than 5 MiB + 10, so five full parts are followed by one
  // short part that ends exactly at ct.
  EXPECT_EQ(reports.seen,
            (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                {m, a.ct}, {2 * m, a.ct}, {3 * m, a.ct}, {4 * m, a.ct}, {5 * m, a.ct}, {a.ct, a.ct}}));
  // The server's own record is asked, so completion and expiry do not rest on what upload_blob
  // returned.
  auto info = server->admin("GET", "/blobs/" + up->id);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ((*info)["complete"], true);
  EXPECT_EQ((*info)["expires"], up->expires);
}

TEST_F(Transfers, UploadResumesAfterAReplyLostOnTheWay) {
  const auto store = att::attachments_dir(sender.state());
  std::filesystem::create_directories(store);
  plain = pattern(3 * 1048576);
  const Attachment a = seal_bytes(plain, store / "f");
  Reports reports;
  bool armed = false;
  // Arming the fault from the first progress report relies on that report coming before the second
  // part is requested. The flag is needed because the callback runs again for later parts.
  auto progress = [&](std::uint64_t d, std::uint64_t t) {
    reports.progress()(d, t);
    if (!armed) {  // the second part is stored but its reply never arrives
      armed = true;
      fault({{"path", "/v1/blobs/"}, {"prefix", true}, {"method", "PUT"}, {"action", "cut_body"}});
    }
  };
  auto up =
      att::upload_blob(sender.client(), store / "f", a.ct, std::nullopt, a.digest, progress, waits.sleep());
  ASSERT_TRUE(up) << up.error();
  // The repeated part met a conflict; the status put the upload at the server's count.
  EXPECT_EQ(waits.seen, std::vector<ms>{ms(500)});
  EXPECT_EQ(reports.seen.back(), std::make_pair(a.ct, a.ct));
  // The second report already stands at 2 MiB: the part whose reply was lost counts as stored and
  // is not reported twice.
  EXPECT_EQ(reports.seen[1].first, 2u * 1048576);
  EXPECT_EQ((*server->admin("GET", "/blobs/" + up->id))["complete"], true);
}

TEST_F(Transfers, UploadRetryRuleAndItsEndings) {
  const auto store = att::attachments_dir(sender.state());
  std::filesystem::create_directories(store);
  plain = pattern(1000);
  const Attachment a = seal_bytes(plain, store / "f");
  // Each case uploads the same sealed file from the start, so the cases differ just in the fault
  // set before the call.
  const auto up = [&] {
    return att::upload_blob(sender.client(), store / "f", a.ct, std::nullopt, a.digest, {}, waits.sleep());
  };
  struct Case {
    std::string name;
    nlohmann::json rule;
    std::vector<ms> waits;
    std::optional<Error> error;  // none: succeeds
  };
  // Three waits of 500, 1000 and 2000 ms allow four attempts, so three 503 replies are survived
  // and four are not. The 5xx rows are retried; 429, 401 and unreadable JSON end the upload
  // without a wait. A rule without a count applies once, as the single wait of the 507 row shows.
  const std::vector<Case> cases = {
      {"three 503 on a part",
       {{"path", "/v1/blobs/"}, {"prefix", true}, {"method", "PUT"}, {"count", 3}},
       {ms(500), ms(1000), ms(2000)},
       std::nullopt},
      {"four 503 on a part",
       {{"path", "/v1/blobs/"}, {"prefix", true}, {"method", "PUT"}, {"count", 4}, {"error", "busy"}},
       {ms(500), ms(1000), ms(2000)},
       Error::server(503, "busy")},
      {"507 is retried",
       {{"path", "/v1/blobs/"}, {"prefix", true}, {"method", "PUT"}, {"status", 507}},
       {ms(500)},
       std::nullopt},
      {"429 ends at once",
       {{"path", "/v1/blobs/"}, {"prefix", true}, {"method", "PUT"}, {"status", 429}, {"error", "slow"}},
       {},
       Error::server(429, "slow")},
      {"401 ends at once",
       {{"path", "/v1/blobs/"}, {"prefix", true}, {"method", "PUT"}, {"status", 401}, {"error", "who"}},
       {},
       Error::not_authorized("who")},
      {"create refused twice",
       {{"path", "/v1/blobs"}, {"status", 502}, {"count", 2}},
       {ms(500), ms(1000)},
       std::nullopt},
      {"create not JSON",
       {{"path", "/v1/blobs"}, {"action", "garbage"}},
       {},
       Error::protocol("bad response: error decoding response body")},
      {"complete not JSON",
       {{"path", "/v1/blobs/"}, {"prefix", true}, {"method", "POST"}, {"action", "garbage"}},
       {},
       Error::protocol("bad response: error decoding response body")},
      // A conflict asks for the status once; a failing status ends the upload without a retry.
      {"conflict then a failing status",
       {{"path", "/v1/blobs/"}, {"prefix", true}, {"method", "PUT"}, {"status", 409}},
       {},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An upload that ends early can leave rules unused, and waits keep adding up, so both are
    // reset before each case.
    server->clear_faults();
    waits.seen.clear();
    fault(c.rule);
    // This row needs a second rule for the status request. It is recognised by its name here and
    // again below, so renaming it in the table means changing all three places.
    if (c.name == "conflict then a failing status")
      fault(
          {{"path", "/v1/blobs/"}, {"prefix", true}, {"method", "GET"}, {"status", 503}, {"error", "down"}});
    auto r = up();
    // Checked before the result, because a failed ASSERT below would leave the test without
    // showing the waits.
    EXPECT_EQ(waits.seen, c.waits);
    // The row has no error in the table although it fails; its outcome is checked here instead.
    if (c.name == "conflict then a failing status") {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), Error::server(503, "down"));
    } else if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_TRUE(r) << r.error();
    }
  }
}

TEST_F(Transfers, UploadEndsWhenTheServersCountNeverMoves) {
  const auto store = att::attachments_dir(sender.state());
  std::filesystem::create_directories(store);
  const Attachment a = seal_bytes(pattern(1000), store / "f");
  // Every part is a conflict and the status keeps answering the same count.
  fault({{"path", "/v1/blobs/"}, {"prefix", true}, {"method", "PUT"}, {"status", 409}, {"count", 1000}});
  // Each round is a refused part followed by a status with an unchanged count.
  Reports reports;
  auto r = att::upload_blob(sender.client(), store / "f", a.ct, std::nullopt, a.digest, reports.progress(),
                            waits.sleep());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::protocol("blob upload makes no progress"));
  // A stalled round still reports its count, except the last one allowed, which ends in the error
  // instead. That leaves one report fewer than kMaxStalls.
  EXPECT_EQ(reports.seen.size(), static_cast<std::size_t>(att::kMaxStalls - 1));

  // A file shorter than the size fails when the part reaches past its end; one that is missing
  // fails after the create.
  server->clear_faults();
  // The sealed file is little more than 1000 bytes, so a single part covers it and the ten extra
  // bytes are missed on reading, as a storage error and not a server one.
  auto shorter = att::upload_blob(sender.client(), store / "f", a.ct + 10, std::nullopt, a.digest, {});
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error().kind(), Error::Kind::Storage);
  auto missing = att::upload_blob(sender.client(), store / "none", 10, std::nullopt, a.digest, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Error::Kind::Storage);
}

TEST(PartSize, BoundsTheServersProposal) {
  // The proposal is clamped to 64 KiB at the bottom and 2 MiB at the top. Values between are used
  // as they are: 65537 is not rounded, 3000000 becomes 2097152, and 0 yields the minimum, not an
  // empty part.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 65536}, {1, 65536}, {65536, 65536}, {65537, 65537}, {2097152, 2097152}, {3000000, 2097152}};
  for (auto [proposed, used] : cases) EXPECT_EQ(att::part_size(proposed), used) << proposed;
}

TEST_F(Transfers, DownloadInWindowsChecksAndMarks) {
  const Attachment a = sent(5 * 1048576);
  receive(a);
  Reports reports;
  ASSERT_TRUE(download("m", reports.progress())) << "";
  const std::uint64_t w = att::kWindowBytes;
  // Two full windows bring 4 MiB and the third the remainder, so the last report equals the total.
  EXPECT_EQ(reports.seen,
            (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{w, a.ct}, {2 * w, a.ct}, {a.ct, a.ct}}));
  EXPECT_TRUE(receiver.state().messages.list("c")[0].att->downloaded);
  // Gone because the download is complete, not because it failed: the final file is read right
  // after.
  EXPECT_FALSE(std::filesystem::exists(partial_file(a)));
  // The range runs from 1048570 to 1048590 and so crosses the 1 MiB mark at 1048576, with 6 bytes
  // before it and 14 after.
  auto window = att::read_window(a, final_file(a), 1048570, 20);
  ASSERT_TRUE(window) << window.error();
  EXPECT_EQ(*window, crypto::SecretBytes(plain.begin() + 1048570, plain.begin() + 1048590));

  // Marked and present: no request at all.
  fault({{"path", blob_path(a)}, {"status", 500}, {"count", 10}});
  // The ten failures outlast the four attempts of the retry rule, so a request could not go
  // unnoticed.
  Reports again;
  EXPECT_TRUE(download("m", again.progress()));
  EXPECT_TRUE(again.seen.empty());
}

TEST_F(Transfers, DownloadResumesAfterAnInterruption) {
  const Attachment a = sent(5 * 1048576);
  receive(a);
  // The first window is served, then the blob's requests fail four times: four attempts, then
  // the end. (Set beforehand: the next window is asked for while one is written.)
  fault({{"path", blob_path(a)}, {"method", "GET"}, {"action", "delay"}, {"delay_ms", 0}});
  // The delay of 0 ms set before this uses up the first request and serves it normally. The four
  // 503 replies then match the four attempts exactly, so no rule is left for the second download.
  fault({{"path", blob_path(a)}, {"method", "GET"}, {"status", 503}, {"count", 4}});
  auto first = download("m");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), Error::Kind::Server);
  EXPECT_EQ(waits.seen, (std::vector<ms>{ms(500), ms(1000), ms(2000)}));
  // A server failure keeps the partial file, unlike a digest mismatch, so the window already
  // fetched is not lost.
  EXPECT_EQ(std::filesystem::file_size(partial_file(a)), att::kWindowBytes);
  EXPECT_FALSE(receiver.state().messages.list("c")[0].att->downloaded);

  Reports reports;
  ASSERT_TRUE(download("m", reports.progress()));
  // The first report after resuming counts the kept window as well: 2 MiB from disk plus 2 MiB
  // just fetched.
  EXPECT_EQ(reports.seen.front().first, 2 * att::kWindowBytes);  // picked up where it stopped
  EXPECT_TRUE(std::filesystem::exists(final_file(a)));
}

TEST_F(Transfers, KeptBytesAlteredBeforeAResumeFailTheDigest) {
  const Attachment a = sent(5 * 1048576);
  receive(a);
  fault({{"path", blob_path(a)}, {"method", "GET"}, {"action", "delay"}, {"delay_ms", 0}});
  fault({{"path", blob_path(a)}, {"method", "GET"}, {"status", 503}, {"count", 4}});
  ASSERT_FALSE(download("m"));
  // The alteration below has to land in kept bytes, so the test stops here if no window was kept.
  ASSERT_EQ(std::filesystem::file_size(partial_file(a)), att::kWindowBytes);
  {
    // Opening for both reading and writing keeps the contents. One bit of byte 1000 is flipped and
    // the length stays the same, so the partial file still looks ready to resume. The block ends
    // the stream's life, which writes the change out before the download reads it.
    std::fstream f(partial_file(a), std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(1000);
    const char c = static_cast<char>(f.get() ^ 0x01);
    f.seekp(1000);
    f.put(c);
  }

  auto resumed = download("m");
  ASSERT_FALSE(resumed);
  // The digest has to cover the kept bytes as well as the new ones; checking just what was fetched
  // after the resume would miss the change.
  EXPECT_EQ(resumed.error(), Error::security(std::string(att::kDigestMismatch)));
  // Were the partial file kept, each further try would resume on the same altered byte and fail
  // again.
  EXPECT_FALSE(std::filesystem::exists(partial_file(a)));
  EXPECT_FALSE(std::filesystem::exists(final_file(a)));
  EXPECT_FALSE(receiver.state().messages.list("c")[0].att->downloaded);

  ASSERT_TRUE(download("m"));  // from the first byte again
  EXPECT_EQ(*att::sha256_file_hex(final_file(a)), a.digest);
}

TEST_F(Transfers, AResumeAtAServerThatIgnoresRangesStartsAfresh) {
  const Attachment a = sent(300000);
  receive(a);
  // An earlier run kept half the file: the server sent half of each range, then went down.
  serve(a, "short");
  // Runs once the first half has been written and makes the following four attempts fail, which
  // ends the download with that half on disk.
  auto stop = [&](std::uint64_t, std::uint64_t) {
    fault({{"path", blob_path(a)}, {"method", "GET"}, {"status", 503}, {"count", 4}});
  };
  ASSERT_FALSE(download("m", stop));
  const std::uint64_t kept = std::filesystem::file_size(partial_file(a));
  ASSERT_GT(kept, 0u);
  // Both bounds matter: an empty partial file would not test a resume, and a full one would leave
  // nothing to fetch.
  ASSERT_LT(kept, a.ct);

  // Now it answers every range with the whole blob: the resume cannot use it, and the partial
  // file goes so that the next download starts from the first byte.
  server->clear_faults();
  serve(a, "ignore_range");
  auto resumed = download();
  ASSERT_FALSE(resumed);
  // The whole blob is smaller than one 2 MiB window, and the mismatch shows at the digest, not as
  // the oversized window that a large blob runs into in DownloadRefusesHostileReplies.
  EXPECT_EQ(resumed.error(), Error::security(std::string(att::kDigestMismatch)));
  EXPECT_FALSE(std::filesystem::exists(partial_file(a)));
  EXPECT_FALSE(std::filesystem::exists(final_file(a)));

  Reports reports;
  ASSERT_TRUE(download("m", reports.progress()));
  // The server still ignores ranges, but from offset 0 the whole blob is just what is needed, so a
  // single report covers it.
  EXPECT_EQ(reports.seen, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{a.ct, a.ct}}));
  EXPECT_EQ(*att::sha256_file_hex(final_file(a)), a.digest);
  EXPECT_TRUE(receiver.state().messages.list("c")[0].att->downloaded);
}

TEST_F(Transfers, DownloadRefusesHostileReplies) {
  struct Case {
    std::string name;
    std::size_t size;
    std::string mode;
    std::optional<Error> error;  // none: the download still completes
  };
  const Error digest = Error::security(std::string(att::kDigestMismatch));
  const Error larger = Error::protocol("attachment window larger than asked");
  // A flipped byte leaves the lengths right and is caught by the digest at the end, while an
  // oversized reply is refused at the window. Short replies are no error: the download goes on
  // from what has arrived until it has all the bytes.
  const std::vector<Case> cases = {
      {"a flipped byte", 3 * 1048576, "flip", digest},
      {"range ignored on a large blob", 3 * 1048576, "ignore_range", larger},
      {"range ignored on a small blob", 300000, "ignore_range", std::nullopt},
      {"too long", 3 * 1048576, "long", larger},
      {"too short", 3 * 1048576, "short", std::nullopt},
  };
  // Gives each case its own bytes and message id, so a file stored by an earlier case cannot
  // satisfy a later one. The first case uses seed 10 and message "m11".
  std::uint32_t seed = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Attachment a = sent(c.size, seed++);
    const std::string msg = "m" + std::to_string(seed);
    receive(a, msg);
    serve(a, c.mode);
    auto r = download(msg);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
      EXPECT_FALSE(std::filesystem::exists(final_file(a)));
      // The two refusals leave different traces: a digest mismatch deletes the partial file, since
      // it cannot tell which bytes are wrong, while an oversized window leaves it in place and
      // empty.
      if (c.error == digest) {
        EXPECT_FALSE(std::filesystem::exists(partial_file(a)));  // no partial file left
      } else {
        EXPECT_EQ(std::filesystem::file_size(partial_file(a)), 0u);  // nothing appended
      }
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*att::sha256_file_hex(final_file(a)), a.digest);
    }
  }
  // Nothing was written outside the store (beside the state and the folder's lock).
  for (const auto& e : std::filesystem::directory_iterator(store().parent_path()))
    EXPECT_TRUE(e.path().filename() == "attachments" || e.path().filename().string().starts_with("state") ||
                e.path().filename() == zolt_client::kFolderLockName)
        << e.path();
}

TEST_F(Transfers, DownloadStatusesAndTheRetryRule) {
  const Attachment a = sent(1000);
  receive(a);
  struct Case {
    std::string name;
    nlohmann::json rule;
    std::vector<ms> waits;
    std::optional<Error> error;
  };
  // The successful row has to stay last: it stores the file and marks the message, after which a
  // download makes no request and a later row's fault would not be met. In the 404 row, the empty
  // list of waits shows that the first reply ended it.
  const std::vector<Case> cases = {
      {"404", {{"status", 404}, {"count", 5}}, {}, Error::not_found()},
      {"429", {{"status", 429}, {"error", "slow"}}, {}, Error::server(429, "slow")},
      {"four 503",
       {{"status", 503}, {"count", 4}, {"error", "x"}},
       {ms(500), ms(1000), ms(2000)},
       Error::server(503, "x")},
      {"507 then fine", {{"status", 507}}, {ms(500)}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The 404 row uses one of its five replies, and the others would spill into the next case.
    server->clear_faults();
    waits.seen.clear();
    nlohmann::json rule = c.rule;
    // The path is the same for all rows, so it is added to a copy of the rule here.
    rule["path"] = blob_path(a);
    fault(rule);
    auto r = download();
    EXPECT_EQ(waits.seen, c.waits);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_TRUE(r) << r.error();
    }
  }
}

TEST_F(Transfers, AFileAlreadyInTheStoreIsCheckedBeforeUse) {
  const Attachment a = sent(600000);
  receive(a);
  // No download has run on this device yet, so the test makes the folder for the file it plants.
  std::filesystem::create_directories(store());
  // Not the file the message describes: replaced by the real one.
  write_file(final_file(a), crypto::Bytes(a.ct, 0x55));
  Reports reports;
  ASSERT_TRUE(download("m", reports.progress()));
  // The planted file has the right length, so only its contents give it away; the reports show
  // that the blob really was fetched.
  EXPECT_FALSE(reports.seen.empty());
  EXPECT_EQ(*att::sha256_file_hex(final_file(a)), a.digest);

  // The right file, not marked (the sender's own copy): marked without a request.
  receiver.state().messages.rewrite("c", [](auto& list) { list[0].att->downloaded = false; });
  Reports none;
  // Any request would fail, so success below means the digest of the stored file was enough.
  fault({{"path", blob_path(a)}, {"status", 500}, {"count", 10}});
  ASSERT_TRUE(download("m", none.progress()));
  EXPECT_TRUE(none.seen.empty());
  EXPECT_TRUE(receiver.state().messages.list("c")[0].att->downloaded);

  // Marked, but the file was deleted by hand: fetched again.
  server->clear_faults();
  std::filesystem::remove(final_file(a));
  ASSERT_TRUE(download());
  EXPECT_TRUE(std::filesystem::exists(final_file(a)));

  // An upper-case digest in the record still matches.
  std::filesystem::remove(final_file(a));
  receiver.state().messages.rewrite("c", [](auto& list) {
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (char& ch : list[0].att->digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  });
  // The final file was removed above, so this fetches the blob and compares its digest with the
  // upper-case text. The local record a keeps the lower-case form.
  ASSERT_TRUE(download());
}

TEST_F(Transfers, AMessageWithAFalseDigestLeavesTheStoredFile) {
  const Attachment a = sent(600000);
  receive(a, "good");
  ASSERT_TRUE(download("good"));
  // A later message names the same blob with another digest (and size): refused, and the file the
  // first message fetched stays as it was.
  for (const bool other_size : {false, true}) {
    SCOPED_TRACE(other_size ? "other size" : "same size");
    // The id stays the same, so the false record points at the very file that "good" already has
    // in the store.
    Attachment hostile = a;
    hostile.digest = std::string(64, 'a');
    // The second round also changes the size, so the refusal must hold when the stored file's
    // length differs from the record as well as when it matches.
    if (other_size) hostile.ct = a.ct - 1;
    const std::string msg = other_size ? "hostile2" : "hostile1";
    receive(hostile, msg);
    auto r = download(msg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::security(std::string(att::kDigestMismatch)));
    ASSERT_TRUE(std::filesystem::exists(final_file(a)));
    // A mismatch with this record must not delete or replace the file, because another message
    // still relies on it.
    EXPECT_EQ(*att::sha256_file_hex(final_file(a)), a.digest);
    EXPECT_FALSE(std::filesystem::exists(partial_file(a)));
  }
  auto local = att::local_copy(receiver.handle, "c", "good");
  ASSERT_TRUE(local) << local.error();
  // Reads through the first message's local copy, to show that it still opens after both refusals
  // and not just that its bytes are unchanged.
  auto window = att::read_window(a, local->second, 0, 20);
  ASSERT_TRUE(window) << window.error();
  EXPECT_EQ(*window, crypto::SecretBytes(plain.begin(), plain.begin() + 20));
}

TEST_F(Transfers, OneDownloadPerAttachmentAtATime) {
  const Attachment a = sent(3 * 1048576);
  receive(a, "m1");
  receive(a, "m2");  // the same file in two messages
  // Slow windows, so the second caller comes while the first is at work.
  fault({{"path", blob_path(a)}, {"action", "delay"}, {"delay_ms", 300}, {"count", 2}});
  // Atomic because both downloads may report through the same callback from their own threads.
  std::atomic<int> windows{0};
  auto count = [&](std::uint64_t, std::uint64_t) { ++windows; };
  std::expected<void, Error> r1, r2;
  std::thread t1([&] { r1 = download("m1", count); });
  // 100 ms falls inside the first window's 300 ms delay, so the second download starts while the
  // first is still fetching.
  std::this_thread::sleep_for(ms(100));
  std::thread t2([&] { r2 = download("m2", count); });
  t1.join();
  t2.join();
  ASSERT_TRUE(r1);
  ASSERT_TRUE(r2);
  // Two separate fetches would count four windows. The second caller succeeds by using the file
  // the first one stored.
  EXPECT_EQ(windows.load(), 2);  // 3 MiB in two windows, fetched once
  EXPECT_TRUE(receiver.state().messages.list("c")[0].att->downloaded);
  // Both messages name the same file, yet each record carries its own mark, so the second download
  // has to set it even though it fetched nothing.
  EXPECT_TRUE(receiver.state().messages.list("c")[1].att->downloaded);
}

TEST_F(Transfers, LocalCopiesAndRefusedIds) {
  const Attachment a = sent(300000);
  receive(a);
  // The record exists but its file does not, which gives a different error from an unknown
  // message.
  EXPECT_EQ(att::local_copy(receiver.handle, "c", "m").error(),
            Error::invalid("this attachment has not been downloaded"));
  ASSERT_TRUE(download());
  auto local = att::local_copy(receiver.handle, "c", "m");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->second, final_file(a));

  TempDir out;
  auto n = att::export_copy(receiver.handle, "c", "m", *att::FileSink::create(out / "copy"), false);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, plain.size());
  // The exported copy is the plaintext, so its bytes and the returned count match the original and
  // not the longer sealed file.
  EXPECT_EQ(read_file(out / "copy"), plain);
  EXPECT_EQ(att::export_copy(receiver.handle, "c", "nope", *att::FileSink::create(out / "x"), true).error(),
            Error::not_found());
  // A saved message is found by its key in the saved list instead of in a conversation. Its record
  // has the same blob id, so the export reads the file already in the store.
  receiver.state().rich.saved["s"].message = receiver.state().messages.list("c")[0];
  EXPECT_EQ(*att::export_copy(receiver.handle, "", "s", *att::FileSink::create(out / "saved"), true),
            plain.size());

  // A stored record whose id is not a blob id never names a file.
  Attachment bad = a;
  // The id becomes a file name in the store, and this one would climb out of it. Both the download
  // and the local lookup therefore check its form and answer with a security error.
  bad.id = "../../state.zolt";
  receive(bad, "bad");
  EXPECT_EQ(download("bad").error(), Error::security("not an attachment id"));
  EXPECT_EQ(att::local_copy(receiver.handle, "c", "bad").error(), Error::security("not an attachment id"));
  // A message that does not exist is not_found, which stays distinct from the refused id above.
  EXPECT_EQ(download("unknown").error(), Error::not_found());
}

}  // namespace
}  // namespace files_test
