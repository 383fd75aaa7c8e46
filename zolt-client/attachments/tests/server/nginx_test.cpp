// The download against a real web server: Debian's nginx serving a folder of blobs on 127.0.0.1,
// once answering ranges with 206 and once with ranges switched off (200 and the whole file).

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "../support.hpp"
#include "support.hpp"
#include "zolt_client/attachments/download.hpp"
#include "zolt_client/attachments/store.hpp"

namespace files_test {
namespace {

namespace att = zolt_client::attachments;
using zolt_client::Attachment;
using zolt_client::Error;

// Binds to port 0 on loopback, which makes the kernel pick an unused port, and reads the choice
// back with getsockname. The socket is closed before returning, so the number is not reserved for
// the caller. Returns -1 when either call fails.
int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(s);
  return port;
}

// A successful connect means something is listening; the connection is closed again without
// sending a request.
bool accepts(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(s);
  return ok;
}

// nginx in the foreground, one process, serving `root` on two ports.
class Nginx {
 public:
  static constexpr const char* kBinary = "/usr/sbin/nginx";

  // Empty when nginx cannot start here; `why` says why.
  static std::unique_ptr<Nginx> start(const std::filesystem::path& prefix, const std::filesystem::path& root,
                                      std::string& why) {
    // A missing binary is reported through why and a null result, which the fixture turns into a
    // skipped test instead of a failure.
    if (::access(kBinary, X_OK) != 0) {
      why = "nginx is not installed (scripts/setup installs it)";
      return nullptr;
    }
    // The constructor is private, so make_unique cannot be used. Owning the object from here on
    // means that each early return below also runs the destructor, which stops a child already
    // started.
    auto n = std::unique_ptr<Nginx>(new Nginx);
    n->ranges = free_port();
    n->no_ranges = free_port();
    // nginx does not create the folder of its error log, so it has to exist before the start.
    std::filesystem::create_directories(prefix / "logs");
    // With daemon and master process off, the forked pid is the server itself, so waitpid and kill
    // on it reach the right process. The temp paths all lie under prefix, which keeps nginx away
    // from its built-in system folders. In the second server, max_ranges 0 switches byte ranges
    // off.
    std::ofstream conf(prefix / "nginx.conf");
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << (prefix / "nginx.pid").string()
         << ";\nerror_log " << (prefix / "logs" / "error.log").string() << ";\nevents {}\nhttp {\n"
         << "  access_log off;\n  client_body_temp_path " << (prefix / "body").string() << ";\n"
         << "  proxy_temp_path " << (prefix / "proxy").string() << ";\n  fastcgi_temp_path "
         << (prefix / "fcgi").string() << ";\n  uwsgi_temp_path " << (prefix / "uwsgi").string()
         << ";\n  scgi_temp_path " << (prefix / "scgi").string() << ";\n"
         << "  server { listen 127.0.0.1:" << n->ranges << "; root " << root.string() << "; }\n"
         << "  server { listen 127.0.0.1:" << n->no_ranges << "; root " << root.string()
         << "; max_ranges 0; }\n}\n";
    // Closing flushes the text to disk before the child reads it.
    conf.close();
    // Both strings are built before the fork so that the child has nothing to allocate between
    // fork and exec.
    const std::string conf_path = (prefix / "nginx.conf").string(), prefix_path = prefix.string() + "/";
    n->pid_ = ::fork();
    // execl returns only when it fails; _exit then ends the child without running the test
    // program's exit handlers or flushing its copied buffers.
    if (n->pid_ == 0) {
      ::execl(kBinary, kBinary, "-p", prefix_path.c_str(), "-c", conf_path.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // 100 rounds with 50 ms pauses give the 5 s named in the message below. Both ports must accept
    // before the server counts as started.
    for (int i = 0; i < 100; ++i) {
      if (accepts(n->ranges) && accepts(n->no_ranges)) return n;
      int status = 0;
      // With WNOHANG the call returns 0 while the child runs, so getting its pid back means it has
      // exited and been reaped.
      if (::waitpid(n->pid_, &status, WNOHANG) == n->pid_) {
        // The pid may be reused after reaping, so it is cleared to keep the destructor from
        // signalling it.
        n->pid_ = -1;
        std::ifstream log(prefix / "logs" / "error.log");
        why = "nginx did not start: " + std::string(std::istreambuf_iterator<char>(log), {});
        return nullptr;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    why = "nginx did not listen within 5 s";
    return nullptr;
  }

  ~Nginx() {
    // The check matters because kill with pid -1 signals every process the user may signal.
    // Waiting after SIGTERM reaps the child, so it is gone before its folders are deleted.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  int ranges = -1, no_ranges = -1;

 private:
  Nginx() = default;
  pid_t pid_ = -1;
};

class NginxDownload : public integration::SharedServerTest {
 protected:
  void SetUp() override {
    SharedServerTest::SetUp();
    // A fatal assertion in a called function leaves just that function, so a failed step has to be
    // checked for before the next one.
    if (HasFatalFailure()) return;
    device = integration::enroll_or_fail(*server, server->new_account("web"), "desk");
    if (HasFatalFailure()) return;
    // The folders mirror the request path of a blob, so nginx finds it as a plain file below its
    // root.
    std::filesystem::create_directories(root.path() / "v1" / "blobs");
    std::string why;
    nginx = Nginx::start(prefix.path(), root.path(), why);
    // Skipping in SetUp keeps the test body from running, so the tests can use nginx without a
    // null check.
    if (!nginx) GTEST_SKIP() << why;
  }

  // A sealed file served by nginx under its id, as message `msg` of conversation "c".
  Attachment publish(std::size_t size, char id_digit, const std::string& msg) {
    Attachment a = seal_bytes(pattern(size, static_cast<std::uint32_t>(size)), root.path() / "sealed");
    // The id is one digit repeated 64 times: well formed, and easy to tell apart from the other
    // blobs in the folder.
    a.id = std::string(64, id_digit);
    std::filesystem::rename(root.path() / "sealed", root.path() / "v1" / "blobs" / a.id);
    zolt_client::Message m;
    m.id = msg;
    m.att = a;
    device.state().messages.append("c", m);
    return a;
  }

  // The device's handles with nginx as the blob server.
  zolt_client::state::ClientHandle via(int port) const {
    // Just the client is replaced in the copied handle. Downloads through either port therefore
    // work on the same messages and store, which is what lets one port resume what the other
    // began.
    zolt_client::state::ClientHandle h = device.handle;
    h.client = std::make_shared<const zolt_client::net::Client>("http://127.0.0.1:" + std::to_string(port),
                                                                device.id(), device.client().http(),
                                                                device.client().key());
    return h;
  }

  integration::Device device;
  TempDir prefix, root;
  // Declared after the folders, so it is destroyed first and nginx has stopped before its files
  // are removed.
  std::unique_ptr<Nginx> nginx;
};

TEST_F(NginxDownload, RangedRepliesAndAServerThatIgnoresRanges) {
  const Attachment big = publish(5 * 1048576 + 3, '1', "big");
  std::vector<std::uint64_t> done;
  auto r = att::download(via(nginx->ranges), "c", "big",
                         [&](std::uint64_t d, std::uint64_t) { done.push_back(d); });
  ASSERT_TRUE(r) << r.error();
  // Windows are 2 MiB, so the sealed file of a little over 5 MiB arrives in three, the last one
  // short.
  EXPECT_EQ(done, (std::vector<std::uint64_t>{2097152, 4194304, big.ct}));
  const auto store = att::attachments_dir(device.state());
  EXPECT_EQ(*att::sha256_file_hex(store / big.id), big.digest);

  // Ranges off: a small file arrives whole in its one window; a larger one is refused untouched.
  const Attachment small = publish(100000, '2', "small");
  ASSERT_TRUE(att::download(via(nginx->no_ranges), "c", "small", {}));
  EXPECT_EQ(*att::sha256_file_hex(store / small.id), small.digest);

  const Attachment other = publish(3 * 1048576, '3', "other");
  auto refused = att::download(via(nginx->no_ranges), "c", "other", {});
  ASSERT_FALSE(refused);
  // The first window asks for 2 MiB and the 200 reply brings the whole file of more than 3 MiB.
  EXPECT_EQ(refused.error(), Error::protocol("attachment window larger than asked"));
  EXPECT_FALSE(std::filesystem::exists(store / other.id));
  // The partial file has been created but holds nothing of the refused reply, so the resumed
  // download below has no bad bytes to build on.
  EXPECT_EQ(std::filesystem::file_size(store / (".dl-" + other.id)), 0u);
  // The same download resumes at the ranged server.
  ASSERT_TRUE(att::download(via(nginx->ranges), "c", "other", {}));

  // A blob the server does not have.
  publish(10, '4', "gone");
  // The message record stays while its blob goes, so the request itself meets the 404.
  std::filesystem::remove(root.path() / "v1" / "blobs" / std::string(64, '4'));
  EXPECT_EQ(att::download(via(nginx->ranges), "c", "gone", {}).error(), Error::not_found());
}

}  // namespace
}  // namespace files_test
