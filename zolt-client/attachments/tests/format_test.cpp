// The attachment file format: padding, layout against an independent sealer, windows, the
// sequential stream, tampering, and the blocking-pool jobs.

#include "zolt_client/attachments/format.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "crypto/crypto.hpp"
#include "support.hpp"

namespace files_test {
namespace {

namespace att = zolt_client::attachments;
using zolt_client::Attachment;
using zolt_client::Error;

const std::string kSealer =
    std::string("/usr/bin/python3 ") + ZOLT_ATTACHMENTS_TEST_DIR + "/reference_sealer.py";

TEST(Padding, ExamplesOfTheFormatAndOfPadme) {
  struct Case {
    std::uint64_t plain, padded, chunks, ct;
  };
  const Case cases[] = {
      {0, 1, 1, 44},
      {1, 1, 1, 44},
      {2, 2, 1, 45},
      {7, 7, 1, 50},
      {8, 8, 1, 51},
      {9, 10, 1, 53},
      {100, 104, 1, 147},
      {1000, 1024, 1, 1067},
      {262144, 262144, 1, 262187},
      {262145, 270336, 2, 270336 + 27 + 32},
      {1048576, 1048576, 4, 1048576 + 27 + 64},
      {104857600, 104857600, 400, 104857600 + 27 + 6400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(att::padded_length(c.plain), c.padded);
    EXPECT_EQ(att::chunk_count(c.padded), c.chunks);
    EXPECT_EQ(att::sealed_length(c.plain), c.ct);
  }
  // Padmé leaves at most about 12 % of overhead and never shrinks.
  for (std::uint64_t l = 2; l < 70000; l += 97) {
    const std::uint64_t p = att::padded_length(l);
    EXPECT_GE(p, l);
    EXPECT_LE(p - l, l / 8 + 1) << l;
  }
  EXPECT_EQ(att::padded_length(~std::uint64_t{0}),
            att::padded_length(~std::uint64_t{0}));  // no overflow trap
}

TEST(Padding, MatchesTheIndependentPadme) {
  std::vector<std::uint64_t> lengths;
  for (int bit = 1; bit < 40; ++bit) {
    const std::uint64_t b = std::uint64_t{1} << bit;
    for (std::uint64_t d : {b - 1, b, b + 1, b + b / 3, b + b / 2 + 7}) lengths.push_back(d);
  }
  std::ostringstream cmd, want;
  cmd << kSealer << " padme";
  for (auto l : lengths) {
    cmd << ' ' << l;
    if (want.tellp() > 0) want << ' ';
    want << att::padded_length(l);
  }
  auto r = run_command(cmd.str());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, want.str() + "\n");
}

TEST(Format, SealedFilesAreByteIdenticalToTheIndependentSealer) {
  TempDir dir;
  // Up to a few chunks, and files of many chunks (sealed by several threads, past the reuse of
  // their working buffers).
  for (std::size_t size : {0u, 1u, 2u, 9u, 1000u, 262143u, 262144u, 262145u, 600000u, 7u * 262144u + 1u,
                           8u * 262144u, 21u * 262144u + 77u, 40u * 262144u}) {
    SCOPED_TRACE(size);
    const crypto::Bytes plain = pattern(size, static_cast<std::uint32_t>(size));
    write_file(dir / "plain", plain);
    const att::SealKeys keys = fixed_keys(static_cast<std::uint8_t>(size));
    auto ours = att::seal_file(source_of(plain), size, dir / "ours", keys);
    ASSERT_TRUE(ours) << ours.error();
    auto r = run_command(kSealer + " seal " + crypto::to_hex(keys.key) + " " + crypto::to_hex(keys.prefix) +
                         " " + (dir / "plain").string() + " " + (dir / "theirs").string());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, ours->digest + " " + std::to_string(ours->ct) + "\n");
    EXPECT_EQ(read_file(dir / "ours"), read_file(dir / "theirs"));
    EXPECT_EQ(ours->ct, att::sealed_length(size));
    EXPECT_EQ(ours->key, keys.key);
  }
}

TEST(Format, EmptyPlaintextIsOnePaddedByte) {
  TempDir dir;
  Attachment a = seal_bytes({}, dir / "f");
  EXPECT_EQ(std::filesystem::file_size(dir / "f"), 44u);
  auto r = att::open_file(dir / "f", a);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->read_at(0, 1000)->empty());
  // The one chunk is there and holds a zero byte under the last-chunk flag.
  a.size = 1;
  auto one = att::open_file(dir / "f", a);
  EXPECT_EQ(*one->read_at(0, 10), crypto::SecretBytes{0});
}

TEST(Format, DigestIsTheHashOfTheStoredFileAndKeysAreFresh) {
  TempDir dir;
  const crypto::Bytes plain = pattern(5000);
  auto a = att::seal_file(source_of(plain), plain.size(), dir / "a");
  auto b = att::seal_file(source_of(plain), plain.size(), dir / "b");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->digest, crypto::to_hex(crypto::sha256(read_file(dir / "a"))));
  EXPECT_EQ(*att::sha256_file_hex(dir / "a"), a->digest);
  EXPECT_NE(a->key, b->key);
  EXPECT_NE(read_file(dir / "a"), read_file(dir / "b"));  // new prefix and key each time
}

TEST(Format, WindowsReadAnyRangeAndStopAtTheSize) {
  TempDir dir;
  const std::size_t size = 2 * att::kChunkBytes + 1000;
  const crypto::Bytes plain = pattern(size);
  const Attachment a = seal_bytes(plain, dir / "f");
  auto r = att::open_file(dir / "f", a);
  ASSERT_TRUE(r) << r.error();
  auto slice = [&](std::uint64_t off, std::uint64_t n) {
    return crypto::SecretBytes(plain.begin() + static_cast<std::ptrdiff_t>(off),
                               plain.begin() + static_cast<std::ptrdiff_t>(off + n));
  };
  struct Case {
    std::uint64_t offset, len, expect_off, expect_len;
  };
  const std::uint64_t c = att::kChunkBytes;
  const Case cases[] = {
      {0, 10, 0, 10},
      {c - 4, 10, c - 4, 10},               // the end of chunk 0 and the start of chunk 1
      {c - 1, c + 2, c - 1, c + 2},         // three chunks
      {0, 2 * c, 0, 2 * c},                 // whole chunks only
      {0, c + 5, 0, c + 5},                 // a whole chunk, then part of the next
      {5, 2 * c - 5, 5, 2 * c - 5},         // part of a chunk, then a whole one
      {size - 5, 100, size - 5, 5},         // cut at the size, no padding
      {size, 10, 0, 0},                     // at the end
      {size + 1000, 10, 0, 0},              // past it
      {5, 0, 0, 0},                         // nothing asked
      {7, ~std::uint64_t{0}, 7, size - 7},  // saturating end
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << k.offset << "+" << k.len);
    auto got = r->read_at(k.offset, k.len);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, slice(k.expect_off, k.expect_len));
  }
}

TEST(Format, SequentialStreamGivesAtMostOneChunkACall) {
  TempDir dir;
  const crypto::Bytes plain = pattern(att::kChunkBytes + 77);
  const Attachment a = seal_bytes(plain, dir / "f");
  auto r = att::open_file(dir / "f", a);
  ASSERT_TRUE(r);
  crypto::Bytes buf(3 * att::kChunkBytes), all;
  std::vector<std::size_t> counts;
  for (;;) {
    auto n = r->read(buf);
    ASSERT_TRUE(n) << n.error();
    counts.push_back(*n);
    if (*n == 0) break;
    all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  EXPECT_EQ(counts, (std::vector<std::size_t>{att::kChunkBytes, 77, 0}));
  EXPECT_EQ(all, plain);
  EXPECT_EQ(*r->read(std::span<std::uint8_t>()), 0u);
}

TEST(Format, SealingTakesExactlyTheSizeFromTheSource) {
  TempDir dir;
  const crypto::Bytes plain = pattern(1000);
  auto shorter = att::seal_file(source_of(plain), 1001, dir / "s");
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error(), Error::invalid("the file got shorter while reading it"));

  // A longer source: only the first `size` bytes are taken, the rest stays unread.
  struct Counting final : att::ByteSource {
    att::MemorySource inner;
    std::size_t* taken;
    Counting(crypto::ByteView b, std::size_t* t) : inner(crypto::to_secret(b)), taken(t) {}
    std::expected<std::size_t, std::string> read(std::span<std::uint8_t> b) override {
      auto n = inner.read(b);
      if (n) *taken += *n;
      return n;
    }
  };
  std::size_t taken = 0;
  auto sealed = att::seal_file(std::make_unique<Counting>(plain, &taken), 600, dir / "l");
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(taken, 600u);

  // A source that fails is a storage error with its text.
  struct Broken final : att::ByteSource {
    std::expected<std::size_t, std::string> read(std::span<std::uint8_t>) override {
      return std::unexpected(std::string("device gone"));
    }
  };
  auto broken = att::seal_file(std::make_unique<Broken>(), 10, dir / "b");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), Error::storage("device gone"));
  // An output that cannot be created.
  auto nowhere = att::seal_file(source_of(plain), 10, dir / "no" / "such" / "f");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().kind(), Error::Kind::Storage);
}

// A large file whose source ends or fails part way: the error of a small one, with no thread of
// the sealing left waiting or still using the source (which is gone once the call returns).
TEST(Format, LargeFilesStopAtTheFirstFailure) {
  TempDir dir;
  struct Failing final : att::ByteSource {
    att::MemorySource inner;
    bool fails;
    Failing(crypto::ByteView b, bool f) : inner(crypto::to_secret(b)), fails(f) {}
    std::expected<std::size_t, std::string> read(std::span<std::uint8_t> b) override {
      auto n = inner.read(b);
      if (fails && n && *n == 0) return std::unexpected(std::string("device gone"));
      return n;
    }
  };
  struct Case {
    std::string name;
    std::size_t available;
    bool fails;
    Error error;
  };
  const std::size_t size = 30u * 262144u + 5u;
  const std::vector<Case> cases = {
      {"ends in chunk 0", 1000, false, Error::invalid("the file got shorter while reading it")},
      {"ends in chunk 20", 20u * 262144u + 9u, false,
       Error::invalid("the file got shorter while reading it")},
      {"ends one byte short", size - 1, false, Error::invalid("the file got shorter while reading it")},
      {"fails in chunk 17", 17u * 262144u + 3u, true, Error::storage("device gone")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = att::seal_file(std::make_unique<Failing>(pattern(c.available), c.fails), size, dir / "f",
                            fixed_keys());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // The same source with all its bytes seals, and reads back at both ends.
  const crypto::Bytes plain = pattern(size);
  auto sealed = att::seal_file(std::make_unique<Failing>(plain, true), size, dir / "f", fixed_keys());
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(std::filesystem::file_size(dir / "f"), att::sealed_length(size));
  Attachment a;
  a.key = zolt_proto::b64_encode(sealed->key);
  a.size = size;
  auto reader = att::open_file(dir / "f", a);
  ASSERT_TRUE(reader) << reader.error();
  auto tail = reader->read_at(size - 300000, 300000);
  ASSERT_TRUE(tail) << tail.error();
  EXPECT_TRUE(std::equal(tail->begin(), tail->end(), plain.end() - 300000));
}

// A sealed three-chunk file changed in one way, and which windows still read.
TEST(Format, TamperingFailsAtTheChunkConcerned) {
  TempDir dir;
  const std::size_t size = 600000;  // padded to 606208: chunks of 262144, 262144, 81920
  const crypto::Bytes plain = pattern(size);
  const Attachment good = seal_bytes(plain, dir / "good");
  const crypto::Bytes file = read_file(dir / "good");
  ASSERT_EQ(att::chunk_count(att::padded_length(size)), 3u);
  const std::size_t stride = att::kStrideBytes, head = att::kHeaderBytes;

  struct Case {
    std::string name;
    std::function<void(crypto::Bytes&, Attachment&)> change;
    std::array<bool, 3> chunk_reads;  // whether a window inside chunk 0, 1, 2 still reads
  };
  const std::vector<Case> cases = {
      {"unchanged", [](crypto::Bytes&, Attachment&) {}, {true, true, true}},
      {"flipped byte in chunk 1",
       [&](crypto::Bytes& f, Attachment&) { f[head + stride + 5] ^= 1; },
       {true, false, true}},
      {"flipped tag of chunk 2",
       [&](crypto::Bytes& f, Attachment&) { f.back() ^= 0x80; },
       {true, true, false}},
      {"chunks 0 and 1 swapped",
       [&](crypto::Bytes& f, Attachment&) {
         std::swap_ranges(f.begin() + static_cast<std::ptrdiff_t>(head),
                          f.begin() + static_cast<std::ptrdiff_t>(head + stride),
                          f.begin() + static_cast<std::ptrdiff_t>(head + stride));
       },
       {false, false, true}},
      {"one byte cut off", [](crypto::Bytes& f, Attachment&) { f.pop_back(); }, {true, true, false}},
      {"last chunk gone",
       [&](crypto::Bytes& f, Attachment&) { f.resize(head + 2 * stride); },
       {true, true, false}},
      {"prefix changed", [](crypto::Bytes& f, Attachment&) { f[10] ^= 1; }, {false, false, false}},
      {"wrong key",
       [](crypto::Bytes&, Attachment& a) { a.key = zolt_proto::b64_encode(crypto::Bytes(32, 1)); },
       {false, false, false}},
      // Same padded length: reads back, cut at the claimed size.
      {"size in the same padding bucket",
       [](crypto::Bytes&, Attachment& a) { a.size = 606000; },
       {true, true, true}},
      // Another bucket with the same chunk count: only the last chunk's length differs.
      {"size in another bucket", [](crypto::Bytes&, Attachment& a) { a.size = 560000; }, {true, true, false}},
      // Two chunks: chunk 1 is now expected to be the last one.
      {"size with fewer chunks", [](crypto::Bytes&, Attachment& a) { a.size = 300000; }, {true, false, true}},
      // Four chunks: chunk 2 is no longer the last one.
      {"size with more chunks", [](crypto::Bytes&, Attachment& a) { a.size = 900000; }, {true, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    crypto::Bytes f = file;
    Attachment a = good;
    c.change(f, a);
    write_file(dir / "t", f);
    auto r = att::open_file(dir / "t", a);
    ASSERT_TRUE(r) << r.error();
    for (std::size_t i = 0; i < 3; ++i) {
      const std::uint64_t off = i * att::kChunkBytes + 100;
      if (off >= a.size) continue;  // the size in this case does not reach the chunk
      auto got = r->read_at(off, 50);
      if (c.chunk_reads[i]) {
        ASSERT_TRUE(got) << "chunk " << i << ": " << got.error();
        EXPECT_EQ(*got, crypto::SecretBytes(plain.begin() + static_cast<std::ptrdiff_t>(off),
                                            plain.begin() + static_cast<std::ptrdiff_t>(off + 50)));
      } else {
        ASSERT_FALSE(got) << "chunk " << i;
        EXPECT_EQ(got.error(), Error::security("attachment does not decrypt (wrong key or altered file)"));
      }
      // The chunk read whole, opened where the window holds it, fails or reads the same.
      if ((i + 1) * att::kChunkBytes > a.size) continue;
      auto whole = r->read_at(i * att::kChunkBytes, att::kChunkBytes);
      ASSERT_EQ(whole.has_value(), c.chunk_reads[i]) << "whole chunk " << i;
      if (whole) {
        EXPECT_TRUE(std::equal(whole->begin(), whole->end(),
                               plain.begin() + static_cast<std::ptrdiff_t>(i * att::kChunkBytes)));
      }
    }
  }
  // Reading the same-bucket size to its end gives the padding zeros past the sealed length.
  Attachment wider = good;
  wider.size = 606000;
  auto r = att::open_file(dir / "good", wider);
  auto tail = r->read_at(size - 2, 10);
  ASSERT_TRUE(tail);
  EXPECT_EQ(*tail, (crypto::SecretBytes{plain[size - 2], plain[size - 1], 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(Format, OpeningRefusesBadKeysAndHeaders) {
  TempDir dir;
  const Attachment good = seal_bytes(pattern(100), dir / "good");
  const crypto::Bytes file = read_file(dir / "good");
  const Error no = Error::security("attachment does not decrypt (wrong key or altered file)");
  struct Case {
    std::string name;
    std::string key;
    std::optional<crypto::Bytes> contents;  // none: no file at all
    std::optional<Error> error;             // none: only the kind is checked (system text)
    Error::Kind kind;
  };
  const std::vector<Case> cases = {
      {"key not base64", "not base64!", file, Error::security("bad encoding: base64"), Error::Kind::Security},
      {"key of 31 bytes", zolt_proto::b64_encode(crypto::Bytes(31, 1)), file, no, Error::Kind::Security},
      {"key of 33 bytes", zolt_proto::b64_encode(crypto::Bytes(33, 1)), file, no, Error::Kind::Security},
      {"file of 26 bytes", good.key, crypto::Bytes(file.begin(), file.begin() + 26), no,
       Error::Kind::Security},
      {"empty file", good.key, crypto::Bytes{}, no, Error::Kind::Security},
      {"wrong magic", good.key,
       [&] {
         auto f = file;
         f[7] = '2';
         return f;
       }(),
       no, Error::Kind::Security},
      {"missing file", good.key, std::nullopt, std::nullopt, Error::Kind::Storage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir / "t");
    if (c.contents) write_file(dir / "t", *c.contents);
    Attachment a = good;
    a.key = c.key;
    auto r = att::open_file(dir / "t", a);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    if (c.error) {
      EXPECT_EQ(r.error(), *c.error);
    }
  }
}

TEST(Jobs, WindowCopyAndTheirFailures) {
  TempDir dir;
  const crypto::Bytes plain = pattern(att::kChunkBytes * 2 + 3);
  const Attachment a = seal_bytes(plain, dir / "f");

  auto w = att::read_window(a, dir / "f", 3, 5);
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(*w, crypto::SecretBytes(plain.begin() + 3, plain.begin() + 8));

  auto copied = att::copy_plaintext(a, dir / "f", *att::FileSink::create(dir / "out"));
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(*copied, plain.size());
  EXPECT_EQ(read_file(dir / "out"), plain);

  // A chunk altered mid-file: the copy stops there as a storage error carrying the display text.
  crypto::Bytes f = read_file(dir / "f");
  f[att::kHeaderBytes + att::kStrideBytes + 1] ^= 1;
  write_file(dir / "bad", f);
  auto broken = att::copy_plaintext(a, dir / "bad", *att::FileSink::create(dir / "out2"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(),
            Error::storage("security: attachment does not decrypt (wrong key or altered file)"));
  EXPECT_LT(std::filesystem::file_size(dir / "out2"), plain.size());  // written only as far as it got

  auto missing = att::sha256_file_hex(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Error::Kind::Storage);
}

}  // namespace
}  // namespace files_test
