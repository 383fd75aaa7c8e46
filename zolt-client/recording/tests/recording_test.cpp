// The call recording file: layouts by size, written in any chunking, byte-identical to and read by
// an independent implementation (PyNaCl), every way a file is cut or altered refused with the one
// text, the limit, the writer's ends and the start-up clean-up.

#include "zolt_client/recording/recording.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>

#include "crypto/crypto.hpp"
#include "zolt_testing/fork.hpp"
#include "zolt_testing/temp_dir.hpp"

namespace recording_test {
namespace {

namespace fs = std::filesystem;
namespace recording = zolt_client::recording;
using zolt_client::Error;
using zolt_testing::TempDir;

constexpr std::size_t kSeg = recording::kSegmentBytes;
constexpr std::size_t kSealedSeg = recording::kSealedSegmentBytes;
const std::string kReference =
    std::string("/usr/bin/python3 ") + ZOLT_RECORDING_TEST_DIR + "/reference_recording.py";

crypto::Bytes pattern(std::size_t n, std::uint32_t seed = 1) {
  crypto::Bytes out(n);
  std::mt19937 gen(seed);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

void write_file(const fs::path& p, crypto::ByteView bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

crypto::Bytes read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return crypto::Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

recording::RecordingKeys fixed_keys(std::uint8_t seed = 3) {
  recording::RecordingKeys k;
  k.key.resize(32);
  for (std::size_t i = 0; i < 32; ++i) k.key[i] = static_cast<std::uint8_t>(seed * 11 + i);
  for (std::size_t i = 0; i < k.prefix.size(); ++i) k.prefix[i] = static_cast<std::uint8_t>(0x50 + seed + i);
  return k;
}

int run(const std::string& command) {
  return std::system(command.c_str());
}

// A sink that keeps what it is given.
class Collect final : public recording::Sink {
 public:
  crypto::Bytes bytes;
  bool flushed = false;
  std::expected<void, std::string> write_all(crypto::ByteView b) override {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return {};
  }
  std::expected<void, std::string> flush() override {
    flushed = true;
    return {};
  }
};

// Writes `plain` in pieces of `piece` bytes and finishes.
recording::SealedRecording record(const fs::path& path, crypto::ByteView plain, std::size_t piece,
                                  recording::RecordingKeys keys = fixed_keys()) {
  auto w = recording::create(path, recording::kDefaultLimit, std::move(keys));
  EXPECT_TRUE(w) << (w ? "" : w.error().to_string());
  for (std::size_t at = 0; at < plain.size(); at += piece) {
    auto r = recording::append(*w, plain.subspan(at, std::min(piece, plain.size() - at)));
    EXPECT_TRUE(r) << r.error().to_string();
  }
  auto sealed = recording::finish(std::move(*w));
  EXPECT_TRUE(sealed) << (sealed ? "" : sealed.error().to_string());
  return std::move(*sealed);
}

std::expected<crypto::Bytes, Error> decrypt(const recording::SealedRecording& sealed) {
  Collect sink;
  auto n = recording::decrypt_to(sealed, sink);
  if (!n) return std::unexpected(std::move(n.error()));
  EXPECT_EQ(*n, sink.bytes.size());
  EXPECT_TRUE(sink.flushed);
  return sink.bytes;
}

TEST(RecordingFile, LayoutBySizeAndReadBack) {
  TempDir dir;
  struct Case {
    std::size_t plain;
    std::uint64_t file;
  };
  const Case cases[] = {
      {0, 43},
      {1, 44},
      {kSeg - 1, 27 + kSeg - 1 + 16},
      {kSeg, 262203},  // one full segment and an empty last one
      {kSeg + 1, 262204},
      {2 * kSeg, 27 + 2 * kSealedSeg + 16},
      {3 * kSeg + 5, 27 + 3 * kSealedSeg + 5 + 16},
  };
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    const auto plain = pattern(c.plain, static_cast<std::uint32_t>(c.plain));
    const fs::path path = recording::part_path(dir.path(), "c" + std::to_string(k++));
    auto sealed = record(path, plain, 100000);
    EXPECT_EQ(sealed.size, c.plain);
    EXPECT_EQ(sealed.path, path);
    EXPECT_EQ(fs::file_size(path), c.file);
    const auto bytes = read_file(path);
    ASSERT_GE(bytes.size(), 27u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "ZOLTRC01");
    auto back = decrypt(sealed);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, plain);
  }
}

TEST(RecordingFile, AnyChunkingWritesTheSameFileAsTheIndependentWriter) {
  TempDir dir;
  // Up to a few segments, and past several groups of segments sealed together.
  for (std::size_t size :
       {std::size_t{0}, std::size_t{5}, kSeg, kSeg + 1, 3 * kSeg, 3 * kSeg + 77, 16 * kSeg, 17 * kSeg + 3}) {
    SCOPED_TRACE(size);
    const auto plain = pattern(size, 9);
    write_file(dir / "plain", plain);
    const auto keys = fixed_keys(5);
    ASSERT_EQ(run(kReference + " seal " + crypto::to_hex(keys.key) + " " + crypto::to_hex(keys.prefix) + " " +
                  (dir / "plain").string() + " " + (dir / "ref").string()),
              0);
    const auto reference = read_file(dir / "ref");
    // One byte at a time only for the small ones; pieces below, at and above a segment.
    for (std::size_t piece : {std::size_t{1}, std::size_t{4096}, kSeg, kSeg + 1, std::size_t{8} << 20}) {
      if (piece == 1 && size > 10000) continue;
      SCOPED_TRACE(piece);
      const fs::path path = dir / "ours.part";
      auto sealed = record(path, plain, piece, fixed_keys(5));
      EXPECT_EQ(read_file(path), reference);
      recording::delete_(std::move(sealed));
      EXPECT_FALSE(fs::exists(path));
    }
    // The other way: the independent writer's file opens here.
    recording::SealedRecording theirs{dir / "ref", crypto::to_secret(keys.key), size};
    auto back = decrypt(theirs);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, plain);
  }
}

TEST(RecordingFile, TheIndependentReaderOpensOurFiles) {
  TempDir dir;
  const auto plain = pattern(2 * kSeg + 1234, 4);
  auto sealed = record(dir / "a.part", plain, 70000, recording::RecordingKeys::random());
  ASSERT_EQ(run(kReference + " open " + crypto::to_hex(sealed.key) + " " + (dir / "a.part").string() + " " +
                (dir / "out").string()),
            0);
  EXPECT_EQ(read_file(dir / "out"), plain);
}

// Every way a file can be cut or altered, refused here with the one text and by the independent
// reader alike.
TEST(RecordingFile, CutOrAlteredFilesAreRefused) {
  TempDir dir;
  const auto plain = pattern(3 * kSeg + 100, 8);
  auto sealed = record(dir / "good.part", plain, 300000);
  const auto good = read_file(dir / "good.part");
  ASSERT_EQ(good.size(), 27 + 3 * kSealedSeg + 116);
  auto seg = [&](std::size_t i) {
    return crypto::Bytes(
        good.begin() + 27 + static_cast<std::ptrdiff_t>(i * kSealedSeg),
        good.begin() + 27 + static_cast<std::ptrdiff_t>(std::min(good.size() - 27, (i + 1) * kSealedSeg)));
  };
  auto cut = [&](std::size_t n) {
    return crypto::Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
  };
  auto flip = [&](std::size_t at) {
    auto b = good;
    b[at] ^= 0x01;
    return b;
  };
  crypto::Bytes header(good.begin(), good.begin() + 27);
  auto join = [&](std::initializer_list<crypto::Bytes> parts) {
    crypto::Bytes out = header;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* name;
    crypto::Bytes bytes;
  };
  const Case cases[] = {
      {"42 bytes", cut(42)},
      {"header only", cut(27)},
      {"cut after the first segment", cut(27 + kSealedSeg)},
      {"cut after the third segment: the final one is missing", cut(27 + 3 * kSealedSeg)},
      {"cut inside the last segment", cut(good.size() - 1)},
      {"cut inside a full segment", cut(27 + kSealedSeg + 5000)},
      {"segments 0 and 1 swapped", join({seg(1), seg(0), seg(2), seg(3)})},
      {"segment 1 removed", join({seg(0), seg(2), seg(3)})},
      {"segment 0 appended again", join({seg(0), seg(1), seg(2), seg(3), seg(0)})},
      {"the last segment twice", join({seg(0), seg(1), seg(2), seg(3), seg(3)})},
      {"a byte of the magic", flip(3)},
      {"a byte of the nonce prefix", flip(20)},
      {"a byte of the first segment", flip(27 + 10)},
      {"a byte of a tag", flip(27 + kSealedSeg - 1)},
      {"the last byte", flip(good.size() - 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "bad.part", c.bytes);
    recording::SealedRecording bad{dir / "bad.part", sealed.key, plain.size()};
    auto got = decrypt(bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(),
              "security: the recording does not decrypt (wrong key, or the file was cut short or altered)");
    EXPECT_NE(run(kReference + " open " + crypto::to_hex(sealed.key) + " " + (dir / "bad.part").string() +
                  " " + (dir / "out").string() + " >/dev/null"),
              0);
  }
  // Another key fails the same way; the right one still opens the file.
  recording::SealedRecording other{sealed.path, recording::RecordingKeys::random().key, plain.size()};
  auto wrong = decrypt(other);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), Error::Kind::Security);
  EXPECT_EQ(decrypt(sealed).value(), plain);
}

// Segments are opened several at a time; the sink still gets, in order, every segment before
// the first that does not open, and nothing after it.
TEST(RecordingFile, TheSegmentsBeforeAnAlteredOneReachTheSinkInOrder) {
  TempDir dir;
  const auto plain = pattern(20 * kSeg + 9, 6);
  auto sealed = record(dir / "a.part", plain, std::size_t{1} << 20);
  auto bytes = read_file(dir / "a.part");
  for (std::size_t altered :
       {std::size_t{0}, std::size_t{5}, std::size_t{8}, std::size_t{11}, std::size_t{20}}) {
    SCOPED_TRACE(altered);
    auto b = bytes;
    b[27 + altered * kSealedSeg + 3] ^= 0x80;
    write_file(dir / "bad.part", b);
    Collect sink;
    auto got =
        recording::decrypt_to(recording::SealedRecording{dir / "bad.part", sealed.key, plain.size()}, sink);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), Error::Kind::Security);
    EXPECT_EQ(sink.bytes,
              crypto::Bytes(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(altered * kSeg)));
  }
}

TEST(RecordingFile, OpeningFailuresAndSinkFailuresAreStorage) {
  TempDir dir;
  recording::SealedRecording missing{dir / "none.part", fixed_keys().key, 0};
  auto got = decrypt(missing);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), "storage: No such file or directory");

  auto sealed = record(dir / "a.part", pattern(kSeg + 10), 5000);
  class Refuse final : public recording::Sink {
   public:
    std::expected<void, std::string> write_all(crypto::ByteView) override {
      return std::unexpected("disk full");
    }
    std::expected<void, std::string> flush() override { return {}; }
  } refuse;
  auto r = recording::decrypt_to(sealed, refuse);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "storage: disk full");
}

TEST(RecordingWriter, TheLimitTakesExactlyThatMuchAndChangesNothingPastIt) {
  TempDir dir;
  auto w = recording::create(dir / "l.part", 100);
  ASSERT_TRUE(w);
  ASSERT_TRUE(recording::append(*w, pattern(60)));
  ASSERT_TRUE(recording::append(*w, pattern(40, 2)));  // exactly the limit
  EXPECT_EQ(w->total(), 100u);
  auto over = recording::append(*w, pattern(1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(), "the recording reached the 0 GiB limit");
  EXPECT_EQ(w->total(), 100u);
  EXPECT_EQ(w->buffered(), 100u);
  auto sealed = recording::finish(std::move(*w));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size, 100u);
  auto back = decrypt(*sealed);
  ASSERT_TRUE(back);
  crypto::Bytes want = pattern(60);
  const auto tail = pattern(40, 2);
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(*back, want);

  // The default limit is 4 GiB.
  auto d = recording::create_default(dir / "d.part");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->limit(), std::uint64_t{4294967296});
}

TEST(RecordingWriter, AFullBufferWaitsForMoreBytesBeforeItIsSealed) {
  TempDir dir;
  auto w = recording::create(dir / "b.part", recording::kDefaultLimit, fixed_keys());
  ASSERT_TRUE(w);
  ASSERT_TRUE(recording::append(*w, pattern(kSeg)));
  EXPECT_EQ(w->buffered(), kSeg);
  EXPECT_EQ(w->counter(), 0u);
  EXPECT_EQ(fs::file_size(dir / "b.part"), 27u);  // nothing sealed yet
  ASSERT_TRUE(recording::append(*w, pattern(1)));
  EXPECT_EQ(w->counter(), 1u);
  EXPECT_EQ(w->buffered(), 1u);
  EXPECT_EQ(fs::file_size(dir / "b.part"), 27u + kSealedSeg);
  // 8 MiB at once: every full segment that more bytes follow is sealed at once.
  ASSERT_TRUE(recording::append(*w, pattern(std::size_t{8} << 20)));
  EXPECT_EQ(w->counter(), 33u);
  EXPECT_EQ(w->buffered(), 1u);
  ASSERT_TRUE(recording::append(*w, pattern(kSeg - 1)));
  EXPECT_EQ(w->counter(), 33u);
  EXPECT_EQ(w->buffered(), kSeg);
}

// A write the system refuses is a storage error with its text; what was not sealed yet stays
// buffered and counted, and a later write puts the refused segment whole where it belongs. (In a
// child process: its file size limit makes the second write fail.)
TEST(RecordingWriter, AFailedWriteIsStorageAndKeepsTheRestBuffered) {
  TempDir dir;
  const pid_t child = zolt_testing::fork_when_quiet();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    auto w = recording::create_default(dir / "f.part");
    if (!w) ::_exit(10);
    rlimit limit{27 + kSealedSeg + 100, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(11);
    auto r = recording::append(*w, pattern(3 * kSeg + 5));
    if (r) ::_exit(12);
    if (r.error().to_string() != "storage: File too large") ::_exit(13);
    if (w->total() != 3 * kSeg + 5) ::_exit(14);
    // Segment 0 reached the file; segments 1 and 2 and the 5 bytes wait.
    if (w->counter() != 1 || w->buffered() != 2 * kSeg + 5) ::_exit(15);
    // The part of segment 1 the system took is gone again, so once there is room the retry
    // writes the segment whole in its place and the recording reads back as it was given.
    if (fs::file_size(w->path()) != 27 + kSealedSeg) ::_exit(16);
    limit.rlim_cur = RLIM_INFINITY;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(17);
    const auto more = pattern(7, 99);
    if (!recording::append(*w, more)) ::_exit(18);
    auto sealed = recording::finish(std::move(*w));
    if (!sealed) ::_exit(19);
    if (fs::file_size(sealed->path) != 27 + 3 * kSealedSeg + 12 + 16) ::_exit(20);
    auto want = pattern(3 * kSeg + 5);
    want.insert(want.end(), more.begin(), more.end());
    auto back = decrypt(*sealed);
    if (!back || *back != want) ::_exit(21);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(RecordingWriter, CreatingOverAnExistingFileFailsAndLeavesIt) {
  TempDir dir;
  write_file(dir / "x.part", crypto::view("keep me"));
  auto w = recording::create_default(dir / "x.part");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().to_string(), "storage: File exists");
  EXPECT_EQ(read_file(dir / "x.part"), crypto::to_bytes("keep me"));
  // Missing folders on the way are made.
  auto deep = recording::create_default(dir / "a" / "b" / "y.part");
  ASSERT_TRUE(deep);
  EXPECT_TRUE(fs::exists(dir / "a" / "b" / "y.part"));
}

TEST(RecordingWriter, EndsOfAWriterAndItsFile) {
  TempDir dir;
  {
    auto w = recording::create_default(dir / "dropped.part");
    ASSERT_TRUE(w);
    ASSERT_TRUE(recording::append(*w, pattern(kSeg + 3)));
  }  // dropped while open: the file goes
  EXPECT_FALSE(fs::exists(dir / "dropped.part"));

  auto d = recording::create_default(dir / "discarded.part");
  ASSERT_TRUE(d);
  recording::discard(std::move(*d));
  EXPECT_FALSE(fs::exists(dir / "discarded.part"));

  auto e = recording::create_default(dir / "empty.part");
  ASSERT_TRUE(e);
  auto sealed = recording::finish(std::move(*e));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(fs::file_size(dir / "empty.part"), 43u);
  EXPECT_EQ(decrypt(*sealed).value(), crypto::Bytes{});
  {
    recording::SealedRecording dropped = std::move(*sealed);
  }  // a finished recording dropped keeps its file (unreadable) for the clean-up
  EXPECT_TRUE(fs::exists(dir / "empty.part"));
}

TEST(RecordingFiles, PartPathAndStartUpCleanUp) {
  TempDir dir;
  EXPECT_EQ(recording::part_path("/data/recordings", "0123abcd"), fs::path("/data/recordings/0123abcd.part"));
  EXPECT_EQ(recording::remove_part_files(dir / "missing"), 0u);
  for (const char* name : {"a.part", "b.part", "c.PART", "d.part.bak", "e.txt", "part"})
    write_file(dir / name, crypto::view("x"));
  fs::create_directory(dir / "f.part");
  EXPECT_EQ(recording::remove_part_files(dir.path()), 2u);
  EXPECT_FALSE(fs::exists(dir / "a.part"));
  EXPECT_FALSE(fs::exists(dir / "b.part"));
  for (const char* name : {"c.PART", "d.part.bak", "e.txt", "part", "f.part"})
    EXPECT_TRUE(fs::exists(dir / name)) << name;
}

}  // namespace
}  // namespace recording_test
