/*
 * Checks the updater from the signature up: text signed by the real minisign tool goes to the
 * program's own verifier, then to stored files, downloads and whole feed checks. Signed makes the
 * keys and the package once per suite, and OverHttps builds on it with a certificate, a server and
 * an Updates object. The servers are Python child processes that append each GET to requests.log
 * in the folder they serve, and tests read that log to prove what was or was not fetched. Running
 * it needs minisign, python3 and openssl on the PATH.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stop_token>
#include <thread>

#include "app/updates/check.hpp"
#include "app/updates/minisign.hpp"
#include "support.hpp"
#include "zolt_proto/encoding.hpp"

namespace updates = app::updates;
namespace minisign = app::updates::minisign;
using updates::ErrorKind;

namespace {

// Gives a key or signature the form in which the verifier takes it: the whole minisign file,
// comment lines included, as one base64 string.
std::string base64_of(std::string_view text) {
  return zolt_proto::b64_encode(crypto::view(text));
}

std::vector<std::uint8_t> package_bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

// Keys made by minisign for this run only, and signatures made with them.
class Signed : public ::testing::Test {
 protected:
  // Runs once for each suite, so OverHttps, which inherits it, gets keys of its own. The -W makes
  // keys without a password, because run() leaves minisign no input from which to read one. A
  // failed ASSERT returns at once and the package is then not written.
  static void SetUpTestSuite() {
    dir_ = new app_test::TempDir;
    for (const char* name : {"main", "other"}) {
      auto pub = dir_->path() / (std::string(name) + ".pub"),
           sec = dir_->path() / (std::string(name) + ".key");
      ASSERT_EQ(run("minisign -G -W -p '" + pub.string() + "' -s '" + sec.string() + "'"), 0)
          << "minisign is missing (scripts/setup installs it)";
    }
    package_ = "ZOLT 0.15.0 package\n";
    // 2000 steps of 7 pass through all 256 byte values, as 7 and 256 share no factor. The package
    // so holds zero bytes and line ends too, and is 20 + 2000 = 2020 bytes long.
    for (int i = 0; i < 2000; ++i) package_ += static_cast<char>(i * 7);
    app_test::write_text(dir_->path() / "package", package_);
  }
  static void TearDownTestSuite() {
    delete dir_;
    // The pointer is static and shared with derived suites, so it is cleared here and the next
    // suite's set-up assigns a new folder.
    dir_ = nullptr;
  }
  // Gives the status of std::system, which is 0 only when the command ran and succeeded. Input
  // comes from /dev/null, so a program that prompts gets end of file and cannot hang the test.
  // Callers put paths and comments in single quotes, so these may not contain one.
  static int run(const std::string& cmd) {
    return std::system((cmd + " </dev/null >/dev/null 2>&1").c_str());
  }
  static std::string key_base64(const char* name) {
    return base64_of(app_test::read_text(dir_->path() / (std::string(name) + ".pub")));
  }
  // The signature file's text for the package, made by minisign.
  static std::string sign(const std::string& trusted, bool legacy = false, const char* key = "main") {
    auto sig = dir_->path() / "package.minisig";
    // Without this, a failed run would leave the previous call's signature in place to be read as
    // the new one.
    std::filesystem::remove(sig);
    // With -l minisign signs the package itself, otherwise a hash of it. The trusted comment
    // stands in single quotes, so its tabs reach minisign unchanged.
    std::string cmd = std::string("minisign -S ") + (legacy ? "-l " : "") + "-s '" +
                      (dir_->path() / (std::string(key) + ".key")).string() + "' -m '" +
                      (dir_->path() / "package").string() + "' -x '" + sig.string() + "' -t '" + trusted +
                      "'";
    EXPECT_EQ(run(cmd), 0) << cmd;
    return app_test::read_text(sig);
  }
  // Whether minisign itself accepts the signature file for the package.
  static bool minisign_accepts(const std::string& sig_text) {
    // The check always uses the main public key and the unaltered package on disk. A non-zero exit
    // of any sort counts as a refusal, a missing program included.
    auto sig = dir_->path() / "check.minisig";
    app_test::write_text(sig, sig_text);
    return run("minisign -V -p '" + (dir_->path() / "main.pub").string() + "' -m '" +
               (dir_->path() / "package").string() + "' -x '" + sig.string() + "'") == 0;
  }
  static inline app_test::TempDir* dir_ = nullptr;
  static inline std::string package_;
};

// Parts the fields of a trusted comment. A blank does not, as the last table of signed_version
// cases shows.
const std::string kFieldTab = "\t";

}  // namespace

// Puts one table through minisign::verify. Its rows fall into three groups: accepted, refused for
// the signature, and refused for the version although the signature holds.
TEST_F(Signed, TheCases) {
  const std::string good =
      "timestamp:1765900000" + kFieldTab + "file:zolt.deb" + kFieldTab + "version:0.15.0";
  std::string altered = package_;
  // Flips one bit and keeps the length. Byte 100 is step 80 of the package loop, 80 * 7 = 560,
  // which is 48 as a byte, so '0' becomes '1'.
  altered[100] ^= 1;
  std::string edited = sign(good);
  auto at = edited.find("version:0.15.0");
  ASSERT_NE(at, std::string::npos);
  // Both texts are 14 characters long and only the trusted comment changes. The signature over the
  // package still holds, so only the second signature, which covers the comment, can expose the
  // edit.
  edited.replace(at, 14, "version:0.15.9");
  std::string edited_ok = edited;  // for the check that minisign refuses it too

  struct Case {
    const char* name;
    std::string signature_file;
    std::string announced;
    std::string package;
    // Empty when verification must succeed.
    std::optional<ErrorKind> error;
  };
  // The rows fix the version rule. A leading v is ignored on either side of a semver version, so
  // v0.15.0 matches 0.15.0, but other text must be equal, so nightly-7 does not match vnightly-7.
  // The first version field counts, and build metadata makes a difference: 0.15.0+b.7 is not
  // 0.15.0.
  const Case cases[] = {
      {"pre-hashed", sign(good), "0.15.0", package_, std::nullopt},
      {"legacy", sign(good, true), "0.15.0", package_, std::nullopt},
      {"announced with a v", sign(good), "v0.15.0", package_, std::nullopt},
      {"signed with a v", sign("file:zolt.deb" + kFieldTab + "version:v0.15.0"), "0.15.0", package_,
       std::nullopt},
      {"first version field", sign("version:0.15.0" + kFieldTab + "version:0.15.1"), "0.15.0", package_,
       std::nullopt},
      {"not semver, same text", sign("version:nightly-7"), "nightly-7", package_, std::nullopt},
      {"altered byte", sign(good), "0.15.0", altered, ErrorKind::bad_signature},
      {"altered byte, legacy", sign(good, true), "0.15.0", altered, ErrorKind::bad_signature},
      {"other key id", sign(good, false, "other"), "0.15.0", package_, ErrorKind::bad_signature},
      {"edited trusted comment", edited, "0.15.0", package_, ErrorKind::bad_signature},
      {"no version field", sign("timestamp:1765900000" + kFieldTab + "file:zolt.deb"), "0.15.0", package_,
       ErrorKind::unsigned_version},
      {"a field that only ends in version:", sign("myversion:0.15.0"), "0.15.0", package_,
       ErrorKind::unsigned_version},
      {"other version", sign("version:0.15.1"), "0.15.0", package_, ErrorKind::signed_version_mismatch},
      {"other build metadata", sign("version:0.15.0+b.7"), "0.15.0", package_,
       ErrorKind::signed_version_mismatch},
      {"not semver, other text", sign("version:nightly-7"), "vnightly-7", package_,
       ErrorKind::signed_version_mismatch},
  };
  // One key serves all rows, which is what makes the row signed with "other" fail.
  const auto key = key_base64("main");
  for (const auto& c : cases) {
    updates::Release release{c.announced, std::nullopt, "https://h/p", base64_of(c.signature_file)};
    auto r = minisign::verify(key, release, package_bytes(c.package));
    if (!c.error) {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().text);
    } else {
      // An ASSERT, because error() may only be called once it is known that there is no value.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind, *c.error) << c.name << ": " << r.error().text;
    }
  }
  // The version rules are this program's own: minisign accepts what they refuse, and refuses the
  // edited comment as we do.
  EXPECT_TRUE(minisign_accepts(sign("timestamp:1765900000")));
  // Signed for 0.15.1 this text is a mismatch in the table above, yet minisign has no view on
  // versions and accepts it.
  EXPECT_TRUE(minisign_accepts(sign("version:0.15.1")));
  EXPECT_FALSE(minisign_accepts(edited_ok));
}

// One error carries two texts: a long one naming both versions, and the short one from error_text,
// which a whole check shows as its reason.
TEST_F(Signed, TheMismatchTellsBothVersions) {
  updates::Release release{"0.15.0", std::nullopt, "https://h/p", base64_of(sign("version:0.15.1"))};
  auto r = minisign::verify(key_base64("main"), release, package_bytes(package_));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text,
            "The update was signed for version 0.15.1 but the update endpoint announced version 0.15.0. The "
            "endpoint response may have been tampered with to force installing a different release.");
  EXPECT_EQ(updates::error_text(r.error()), "the update's signature did not verify");
}

TEST_F(Signed, EncodingsAndForms) {
  const std::string sig = sign("version:0.15.0");
  const auto key = key_base64("main");
  // Verifies the unaltered package with the given key and signature strings and reduces the result
  // to its error kind, empty on success. The version is fixed, so only the encoding and the form
  // of the two strings can vary.
  auto kind_of = [&](const std::string& k, const std::string& s) -> std::optional<ErrorKind> {
    auto r = minisign::verify(k, {"0.15.0", std::nullopt, "https://h/p", s}, package_bytes(package_));
    return r ? std::nullopt : std::optional(r.error().kind);
  };
  EXPECT_EQ(kind_of(key, base64_of(sig)), std::nullopt);
  EXPECT_EQ(kind_of(key, sig), ErrorKind::bad_signature_encoding);  // the file, not base64
  // A single stray character after valid base64 spoils the whole string.
  EXPECT_EQ(kind_of(key, base64_of(sig) + "!"), ErrorKind::bad_signature_encoding);
  EXPECT_EQ(kind_of(key, base64_of("\xFF\xFE" + sig)), ErrorKind::bad_signature_encoding);  // not UTF-8
  // A key that does not decode gives the same kind as a signature that does not.
  EXPECT_EQ(kind_of("not base64", base64_of(sig)), ErrorKind::bad_signature_encoding);
  // From here on the base64 and the UTF-8 are in order but the minisign text inside is not, and
  // the kind changes to bad_signature. This one has a comment and no signature line; in the next
  // the key line AAAA decodes to just three bytes.
  EXPECT_EQ(kind_of(key, base64_of("untrusted comment: x\n")), ErrorKind::bad_signature);
  EXPECT_EQ(kind_of(base64_of("untrusted comment: x\nAAAA\n"), base64_of(sig)), ErrorKind::bad_signature);
  // An unknown algorithm in the signature line.
  auto lines_of = [](const std::string& text) {
    // Only text closed by a line end becomes a line: "a\nb" gives "a" alone, because the search
    // from index 2 finds no further line end.
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      out.push_back(text.substr(start, nl - start));
    return out;
  };
  auto l = lines_of(sig);
  // The four lines are the untrusted comment, the signature, the trusted comment and the signature
  // over that comment. All are indexed below.
  ASSERT_GE(l.size(), 4u);
  // In minisign's format the line decodes to 2 bytes of algorithm, 8 of key id and 64 of
  // signature, 74 in all. The buffer is exactly that long, and decoding fails if the line holds
  // more.
  std::vector<unsigned char> raw(74);
  std::size_t n = 0;
  ASSERT_EQ(sodium_base642bin(raw.data(), raw.size(), l[1].data(), l[1].size(), nullptr, &n, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  // Changes the second algorithm byte alone; key id and signature bytes stay as minisign wrote
  // them.
  raw[1] = 'X';
  const std::string b64 = zolt_proto::b64_encode(raw);
  EXPECT_EQ(kind_of(key, base64_of(l[0] + "\n" + b64 + "\n" + l[2] + "\n" + l[3] + "\n")),
            ErrorKind::bad_signature);
  // Windows line ends read the same.
  EXPECT_EQ(kind_of(key, base64_of(l[0] + "\r\n" + l[1] + "\r\n" + l[2] + "\r\n" + l[3] + "\r\n")),
            std::nullopt);
}

// verify_file must reach the same verdicts from a file on disk as verify does from memory, and
// must tell an unreadable file apart from a bad signature.
TEST_F(Signed, AStoredFileIsReadInPieces) {
  app_test::TempDir d;
  auto file = d.path() / "0.15.0.update";
  app_test::write_text(file, package_);
  updates::Release release{"0.15.0", std::nullopt, "https://h/p", base64_of(sign("version:0.15.0"))};
  EXPECT_TRUE(minisign::verify_file(key_base64("main"), release, file));
  std::string changed = package_;
  // The last byte is the one changed, so a reader that stopped before the end of the file would
  // miss it.
  changed.back() ^= 0x40;
  app_test::write_text(file, changed);
  auto r = minisign::verify_file(key_base64("main"), release, file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::bad_signature);
  auto gone = minisign::verify_file(key_base64("main"), release, d.path() / "missing.update");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ErrorKind::file_error);
}

// signed_version returns the value just as it was signed, with a leading v kept. "version:" with
// nothing after it gives an empty string, which is not the same as having no such field, and the
// first of two fields wins.
TEST(SignedVersion, TheTrustedCommentsField) {
  struct Case {
    const char* comment;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"version:0.15.0", "0.15.0"},
      {"timestamp:1\tfile:a\tversion:v0.15.0", "v0.15.0"},
      {"version:", ""},
      {"timestamp:1 version:0.15.0", std::nullopt},  // a blank is no field separator
      {"", std::nullopt},
      {"a\tversion:1.0.0\tversion:2.0.0", "1.0.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(minisign::signed_version(c.comment), c.want) << c.comment;
}

namespace {

// A small HTTP (or, given a certificate, HTTPS) server on 127.0.0.1 over a folder: "/missing" answers
// 404, "/unsized/NAME" sends the file without a length, "/status/N" answers N, "/stall" sends three
// bytes of ten and waits a minute.
constexpr const char* kFolderServer = R"PY(
import http.server, os, ssl, sys, time
root = sys.argv[1]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    def log_message(self, *a):
        pass
    def note(self):
        with open(os.path.join(root, "requests.log"), "a") as f:
            f.write(self.path + " " + self.headers.get("Accept", "") + " " + self.headers.get("User-Agent", "") + "\n")
    def do_GET(self):
        self.note()
        p = self.path
        if p.startswith("/status/"):
            self.send_response(int(p[8:])); self.send_header("Content-Length", "0"); self.end_headers(); return
        if p == "/stall":
            self.send_response(200); self.send_header("Content-Length", "10"); self.end_headers()
            self.wfile.write(b"abc"); self.wfile.flush(); time.sleep(60); return
        unsized = p.startswith("/unsized/")
        name = os.path.join(root, p[len("/unsized/"):] if unsized else p[1:])
        if p == "/missing" or not os.path.isfile(name):
            self.send_error(404, "Not Found"); return
        data = open(name, "rb").read()
        self.send_response(200)
        if not unsized: self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        try:
            for i in range(0, len(data), 65536): self.wfile.write(data[i:i+65536])
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client stopped reading (a package above its limit)
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
if len(sys.argv) > 3:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); ctx.load_cert_chain(sys.argv[2], sys.argv[3])
    s.socket = ctx.wrap_socket(s.socket, server_side=True)
print(s.server_address[1], flush=True)
s.serve_forever()
)PY";

// Runs the script above as a child process. The constructor returns only after the child has
// printed its port, and by then its socket is listening, so requests may follow at once. The
// destructor signals and reaps that one child, which is why the object is kept in place or behind
// a unique_ptr.
class FolderServer {
 public:
  FolderServer(const std::filesystem::path& root,
               std::optional<std::pair<std::string, std::string>> tls = std::nullopt) {
    // The script lands in the folder it serves, next to requests.log. Files are looked up anew for
    // each request, so a test may add or replace them while the server runs.
    app_test::write_text(root / "server.py", kFolderServer);
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_ = fork();
    if (pid_ == 0) {
      // The child's standard output becomes the pipe, which is how the port printed by the script
      // reaches the parent.
      dup2(fds[1], 1);
      close(fds[0]);
      std::string script = (root / "server.py").string(), dir = root.string();
      // The certificate and key raise the script's argument count from 2 to 4, and it turns to TLS
      // when there are more than 3.
      if (tls)
        execlp("python3", "python3", script.c_str(), dir.c_str(), tls->first.c_str(), tls->second.c_str(),
               nullptr);
      else
        execlp("python3", "python3", script.c_str(), dir.c_str(), nullptr);
      // Reached only if python3 could not be started. _exit leaves without running the test
      // program's exit handlers a second time in the child.
      _exit(127);
    }
    // While the parent held its own write end open, the read below would never see end of file if
    // the child died without printing.
    close(fds[1]);
    // The whole line: the number may come in more than one write.
    std::string line;
    char c = 0;
    // Stops at the line end, at end of file or after 16 characters, ample for a port of at most
    // five digits.
    while (line.size() < 16) {
      ssize_t n = read(fds[0], &c, 1);
      // A signal may interrupt the read; that is neither data nor the end.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == '\n') break;
      line += c;
    }
    close(fds[0]);
    // If the child printed nothing, the line is empty, atoi gives 0 and the expectation below
    // fails.
    port_ = std::atoi(line.c_str());
    EXPECT_GT(port_, 0) << "the test's HTTP server did not start";
  }
  ~FolderServer() {
    // The script sets no handler for SIGTERM, so the signal ends it even while a /stall request
    // sleeps. Waiting afterwards leaves no zombie behind.
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  std::string url(std::string_view path, bool tls = false) const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace

// Follows download_verified through good, missing, oversized and altered packages. A refusal must
// leave the store folder empty; a success must leave the exact package and nothing else.
TEST_F(Signed, TheDownloadIsCappedStreamedAndVerified) {
  app_test::TempDir d;
  std::string big(3u << 20, 'z');  // 3 MiB, above a 2 MiB cap
  app_test::write_text(d.path() / "package", package_);
  app_test::write_text(d.path() / "big", big);
  std::string altered = package_;
  // Index 7 is the '1' in "0.15.0", which becomes '3'. The length is unchanged, so the download
  // itself succeeds and only the signature can refuse it.
  altered[7] ^= 2;
  app_test::write_text(d.path() / "altered", altered);
  FolderServer server(d.path());
  updates::CheckOptions options;
  options.public_key = key_base64("main");
  options.max_package = 2u << 20;
  options.timeout = std::chrono::seconds(30);
  // Signed over the fixture's package in the key folder; the copy served from d has the same
  // bytes.
  const auto sig = base64_of(sign("version:0.15.0"));

  struct Case {
    const char* path;
    std::optional<ErrorKind> error;
    // Null where the message is not compared.
    const char* text;
  };
  // The 3 MiB file is asked for twice. Under /big its length is announced in the header, while
  // under /unsized/big it is not, so the 2 MiB limit can only be found by counting the bytes that
  // arrive.
  const Case cases[] = {
      {"/package", std::nullopt, ""},
      {"/unsized/package", std::nullopt, ""},
      {"/missing", ErrorKind::download_status, "`Download request failed with status: 404 Not Found`"},
      {"/big", ErrorKind::too_large, "the update is larger than the 2 MiB limit"},
      {"/unsized/big", ErrorKind::too_large, "the update is larger than the 2 MiB limit"},
      {"/altered", ErrorKind::bad_signature, nullptr},
  };
  for (const auto& c : cases) {
    auto file = d.path() / "store" / "0.15.0.update";
    std::filesystem::create_directories(file.parent_path());
    // All rows share one file name, so what the first row stored must go before the next row's
    // checks on that file mean anything.
    std::filesystem::remove(file);
    updates::Release release{"0.15.0", std::nullopt, server.url(c.path), sig};
    auto r = updates::download_verified(release, file, options);
    if (!c.error) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().text;
      EXPECT_EQ(app_test::read_text(file), package_) << c.path;
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().kind, *c.error) << c.path << ": " << r.error().text;
      if (c.text) {
        EXPECT_EQ(r.error().text, c.text);
      }
      EXPECT_FALSE(std::filesystem::exists(file)) << c.path;
    }
    // Nothing half-written is left beside it.
    for (const auto& e : std::filesystem::directory_iterator(file.parent_path()))
      EXPECT_EQ(e.path().filename(), "0.15.0.update") << c.path;
  }
  // The log line holds the path, the Accept header and the User-Agent in that order, so one search
  // covers all three.
  EXPECT_NE(app_test::read_text(d.path() / "requests.log")
                .find("/package application/octet-stream ZOLT/0.14.9 (linux; "),
            std::string::npos);
}

// /stall promises ten bytes, sends three and sleeps for a minute, while the client's own timeout
// is 300 seconds. An end within 30 seconds can therefore only come from the stop token.
TEST_F(Signed, ClosingTheProgramEndsADownloadUnderWay) {
  app_test::TempDir d;
  FolderServer server(d.path());
  updates::CheckOptions options;
  options.public_key = key_base64("main");
  options.timeout = std::chrono::seconds(300);
  std::stop_source closing;
  // Declared after the stop source it refers to, so it is joined before that source is destroyed.
  std::jthread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    closing.request_stop();
  });
  auto started = std::chrono::steady_clock::now();
  auto file = d.path() / "0.15.0.update";
  auto r = updates::download_verified(
      {"0.15.0", std::nullopt, server.url("/stall"), base64_of(sign("version:0.15.0"))}, file, options,
      closing.get_token());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::transport);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));  // not the server's minute
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(std::filesystem::exists(d.path() / "0.15.0.update.part"));
}

// A feed address with plain http must fail on its form alone.
TEST_F(Signed, AnHttpFeedIsRefusedBeforeAnyRequest) {
  app_test::TempDir d;
  // The feed is complete and offers 9.0.0, so a check that went ahead would have something to
  // find.
  app_test::write_text(d.path() / "latest.json", R"({"version":"9.0.0","url":"http://h/p","signature":"s"})");
  FolderServer server(d.path());
  updates::Updates u;
  u.feed_url = server.url("/latest.json");
  u.download_folder = d.path() / "updates";
  updates::run_check(u, {});
  auto s = u.snapshot();
  EXPECT_EQ(s.state, app::updates::UpdateState::failed);
  EXPECT_EQ(s.reason, "The configured updater endpoint must use a secure protocol like `https`.");
  // The server writes this file at the first GET, so its absence shows that none arrived.
  EXPECT_FALSE(std::filesystem::exists(d.path() / "requests.log"));
}

namespace {

// A certificate authority made for this run and a certificate for 127.0.0.1 that it signed.
struct TestCa {
  std::filesystem::path ca, cert, key;
  // Three openssl runs in a fixed order: the self-signed authority, the server's key with its
  // signing request, then the certificate signed from both. Each later step reads files written by
  // the earlier ones.
  explicit TestCa(const std::filesystem::path& dir)
      : ca(dir / "ca.pem"), cert(dir / "server.pem"), key(dir / "server.key") {
    auto d = dir.string();
    auto ok = [](const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; };
    // A client that connects to an IP address looks for it in subjectAltName, not in the common
    // name.
    app_test::write_text(dir / "ext.cnf", "subjectAltName=IP:127.0.0.1\n");
    EXPECT_TRUE(
        ok("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
           "/CN=zolt-test-ca -keyout '" +
           d + "/ca.key' -out '" + ca.string() + "'"));
    EXPECT_TRUE(
        ok("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 "
           "-keyout '" +
           key.string() + "' -out '" + d + "/server.csr'"));
    // The request has no subjectAltName of its own, so ext.cnf supplies it at signing.
    EXPECT_TRUE(ok("openssl x509 -req -days 2 -in '" + d + "/server.csr' -CA '" + ca.string() + "' -CAkey '" +
                   d + "/ca.key' -CAcreateserial -extfile '" + d + "/ext.cnf' -out '" + cert.string() + "'"));
  }
};

}  // namespace

// Everything one whole check needs over HTTPS, built anew for each test. The certificate must
// exist before the server starts, as the server loads it then, and the feed address needs the port
// that only a running server has. A test calls feed() to publish a version and then run_check().
class OverHttps : public Signed {
 protected:
  void SetUp() override {
    ca_ = std::make_unique<TestCa>(here_.path());
    app_test::write_text(here_.path() / "package", package_);
    server_ = std::make_unique<FolderServer>(here_.path(), std::pair{ca_->cert.string(), ca_->key.string()});
    options_.public_key = key_base64("main");
    options_.ca_file = ca_->ca;
    options_.timeout = std::chrono::seconds(30);
    u_.feed_url = server_->url("/latest.json", true);
    u_.download_folder = here_.path() / "updates";
    u_.channel = "stable";
  }
  // Replaces latest.json with one offer for linux-x86_64 and signs the package for it. Unless a
  // trusted comment is given, the signed version is the announced one without its v:
  // feed("v0.14.10") announces v0.14.10 and signs "version:0.14.10". The values are pasted into
  // the JSON unescaped, so they may not contain quotes.
  void feed(const std::string& version, const std::string& path = "/package",
            const std::string& trusted = "") {
    std::string sig = base64_of(sign(trusted.empty() ? "version:" + strip(version) : trusted));
    app_test::write_text(here_.path() / "latest.json",
                         R"({"version":")" + version +
                             R"(","notes":"Faster sync","pub_date":"2026-12-17T19:00:00Z",)"
                             R"("platforms":{"linux-x86_64":{"url":")" +
                             server_->url(path, true) + R"(","signature":")" + sig + R"("}}})");
  }
  static std::string strip(const std::string& v) { return std::string(app::updates::strip_v(v)); }
  std::string requests() { return app_test::read_text(here_.path() / "requests.log"); }

  // First of the members and so destroyed last, after the server that works in it has ended.
  app_test::TempDir here_;
  std::unique_ptr<TestCa> ca_;
  std::unique_ptr<FolderServer> server_;
  updates::CheckOptions options_;
  updates::Updates u_;
};

TEST_F(OverHttps, ThisCopyAnnouncesANewVersionAndDownloadsNothing) {
  feed("0.15.0");
  updates::run_check(u_, options_);
  auto s = u_.snapshot();
  EXPECT_EQ(s.state, app::updates::UpdateState::available) << (s.reason ? *s.reason : "");
  EXPECT_EQ(s.kind, app::updates::UpdateKind::manual);
  EXPECT_EQ(s.version, "0.15.0");
  EXPECT_EQ(s.notes, "Faster sync");
  // The feed was asked for, the package was not, and the download folder was not even created.
  EXPECT_EQ(requests().find("/package"), std::string::npos);
  EXPECT_NE(requests().find("/latest.json application/json ZOLT/0.14.9 (linux; "), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(u_.download_folder));
}

TEST_F(OverHttps, OutcomesOfOneCheck) {
  using S = app::updates::UpdateState;
  struct Case {
    const char* what;
    std::string feed_path;  // the feed address's path
    std::string version;    // written into latest.json when not empty
    std::string channel;
    S state;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {"204", "/status/204", "", "stable", S::up_to_date, std::nullopt},
      {"equal", "/latest.json", "0.14.9", "stable", S::up_to_date, std::nullopt},
      {"older", "/latest.json", "0.14.8", "stable", S::up_to_date, std::nullopt},
      {"pre-release on stable", "/latest.json", "0.15.0-beta.1", "stable", S::up_to_date, std::nullopt},
      {"pre-release on beta", "/latest.json", "0.15.0-beta.1", "beta", S::available, std::nullopt},
      {"500", "/status/500", "", "stable", S::failed, "the update feed could not be read"},
      {"404", "/missing", "", "stable", S::failed, "the update feed could not be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Rows without a version ask for paths that do not read latest.json, so the file from an
    // earlier row does no harm.
    if (!c.version.empty()) feed(c.version);
    updates::Updates u = u_;
    // Copying Updates copies a pointer to shared state. A state of its own keeps each row's
    // outcome apart from u_ and from the other rows, and it needs its clock set by hand.
    u.state = std::make_shared<updates::Updates::Shared>();
    u.state->now = app::updates::system_now;
    u.channel = c.channel;
    u.feed_url = server_->url(c.feed_path, true);
    updates::run_check(u, options_);
    auto s = u.snapshot();
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.reason, c.reason);
    // Expected in every row: a failed check records its time too.
    EXPECT_TRUE(s.checked_at);
  }
  // Without the test's authority the server is not trusted.
  auto untrusted = options_;
  untrusted.ca_file = here_.path() / "package";  // not an authority
  updates::run_check(u_, untrusted);
  // The connection fails before any answer, so the reason differs from that of a 404 or 500, where
  // the server was reached.
  EXPECT_EQ(u_.snapshot().reason, "the update server could not be reached");
}

TEST_F(OverHttps, ACheckWhileOneRunsStartsNoSecond) {
  u_.feed_url = server_->url("/stall", true);  // answers slowly
  std::stop_source closing;
  std::jthread first([&] { updates::run_check(u_, options_, closing.get_token()); });
  // Waits at most 500 * 10 ms = 5 seconds. Once the request is logged, the first check is surely
  // under way and the second call meets a busy state.
  for (int i = 0; i < 500 && requests().find("/stall") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(u_.snapshot().state, app::updates::UpdateState::checking);
  updates::run_check(u_, options_);  // refused at the gate: no request, no change
  EXPECT_EQ(u_.snapshot().state, app::updates::UpdateState::checking);
  // Must come before the join, which would otherwise wait until the stall or the timeout ended the
  // first check.
  closing.request_stop();
  first.join();
  EXPECT_EQ(u_.snapshot().state, app::updates::UpdateState::failed);
  std::string log = requests();
  // The first and the last place of the path are the same only when it was logged once.
  EXPECT_EQ(log.find("/stall"), log.rfind("/stall"));  // one request
}

TEST_F(OverHttps, ASelfUpdatingCopyDownloadsVerifiesHoldsAndInstalls) {
  // A copy of this kind fetches what it finds, where the manual kind only announces it.
  u_.state->machine.kind = app::updates::UpdateKind::self_update;
  // 0.14.10 is newer than 0.14.9 by number, though it would sort lower as text. The v is dropped
  // from the shown version and from the file name below.
  feed("v0.14.10");
  updates::run_check(u_, options_);
  auto s = u_.snapshot();
  ASSERT_EQ(s.state, app::updates::UpdateState::ready) << (s.reason ? *s.reason : "");
  EXPECT_EQ(s.version, "0.14.10");
  auto file = u_.download_folder / "0.14.10.update";
  EXPECT_EQ(app_test::read_text(file), package_);
  EXPECT_NE(requests().find("/package application/octet-stream"), std::string::npos);
  EXPECT_EQ(u_.set_later().later, true);
  updates::run_check(u_, options_);  // held: no further check
  EXPECT_EQ(u_.snapshot().state, app::updates::UpdateState::ready);

  std::vector<std::filesystem::path> handed;
  // The installer below captures this by reference, so the later part of the test can change the
  // version it expects.
  std::string version = "0.14.10";
  updates::Installer fake = [&](const std::filesystem::path& f,
                                const updates::Release& r) -> std::expected<void, std::string> {
    // The package must still be on disk when the installer is called; it is gone once install()
    // has returned.
    EXPECT_EQ(app_test::read_text(f), package_);
    EXPECT_EQ(r.version, version);
    handed.push_back(f);
    return {};
  };
  // The result is true when the package was handed over and false when there was nothing to hand
  // over, as in the second call below. A failure is an error instead, as the next test shows.
  EXPECT_EQ(updates::install(u_, options_.public_key, fake), true);
  EXPECT_EQ(handed.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(u_.snapshot().state, app::updates::UpdateState::installing);
  EXPECT_EQ(updates::install(u_, options_.public_key, fake), false);  // handed out once
  EXPECT_EQ(handed.size(), 1u);

  // At exit: a ready update is installed whether or not "later" was chosen; nothing else is.
  version = "0.15.0";
  for (bool later : {true, false}) {
    SCOPED_TRACE(later);
    handed.clear();
    feed("0.15.0");
    // The previous step left the state at installing, so it is put back by hand to let a new check
    // begin.
    u_.state->machine.state = app::updates::UpdateState::idle;
    updates::run_check(u_, options_);
    ASSERT_EQ(u_.snapshot().state, app::updates::UpdateState::ready);
    if (later) u_.set_later();
    updates::install_at_exit(u_, options_.public_key, fake);
    EXPECT_EQ(handed.size(), 1u);
    EXPECT_EQ(u_.snapshot().state, app::updates::UpdateState::installing);
  }
  handed.clear();
  u_.state->machine.state = app::updates::UpdateState::up_to_date;
  updates::install_at_exit(u_, options_.public_key, fake);
  EXPECT_TRUE(handed.empty());
}

// install() verifies the stored file once more before it calls the installer, so a change made
// after the check is caught. Each failure removes the file and puts a short reason in the
// snapshot, while the returned error holds the detail.
TEST_F(OverHttps, AnInstallVerifiesAgainAndFailsClearly) {
  u_.state->machine.kind = app::updates::UpdateKind::self_update;
  int started = 0;
  updates::Installer fake = [&](const std::filesystem::path&,
                                const updates::Release&) -> std::expected<void, std::string> {
    ++started;
    return std::unexpected(std::string("the installer could not be started"));
  };
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> meddle;
    // Compared with the whole error text, not just its start.
    std::string error_start;
    // 1 when the installer was reached, 0 when install() refused before calling it.
    int started;
  };
  const Case cases[] = {
      {"installer fails", [](const auto&) {}, "the installer could not be started", 1},
      {"altered after the check", [&](const auto& f) { app_test::write_text(f, package_ + "x"); },
       "the signature did not verify", 0},
      {"deleted behind its back", [](const auto& f) { std::filesystem::remove(f); },
       "No such file or directory", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    started = 0;
    feed("0.15.0");
    // Works without resetting the state, since a failed install does not stop the next check from
    // downloading again.
    updates::run_check(u_, options_);
    ASSERT_EQ(u_.snapshot().state, app::updates::UpdateState::ready)
        << (u_.snapshot().reason ? *u_.snapshot().reason : "");
    auto file = u_.download_folder / "0.15.0.update";
    // Comes between the check that verified the file and the install that must verify it again.
    c.meddle(file);
    auto r = updates::install(u_, options_.public_key, fake);
    // Asks whether r holds an error; it would not catch a plain false result, which counts as a
    // value here.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error_start);
    EXPECT_EQ(started, c.started);
    EXPECT_EQ(u_.snapshot().state, app::updates::UpdateState::failed);
    EXPECT_EQ(u_.snapshot().reason, "installing 0.15.0 failed");
    EXPECT_FALSE(std::filesystem::exists(file));
  }
  // A signature naming another version is refused at the check, and nothing is stored.
  feed("0.15.0", "/package", "version:0.15.1");
  updates::run_check(u_, options_);
  EXPECT_EQ(u_.snapshot().reason, "the update's signature did not verify");
  EXPECT_FALSE(std::filesystem::exists(u_.download_folder / "0.15.0.update"));
}
