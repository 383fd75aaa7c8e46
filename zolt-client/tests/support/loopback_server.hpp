/*
 * Runs a listening socket and one thread that accepts a connection, parses the request, stores it
 * and sends what the handler returned. The handler runs on that thread, so state it shares with
 * the test needs its own synchronisation. The test reads the stored requests through `requests`,
 * guarded by a mutex, and destroying the server ends the thread.
 */
#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 for tests: records every request and answers each with
// what the handler returns (a reply, a cut connection or a delay). One connection at a time,
// closed after every reply.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zolt_client::testing {

struct SeenRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
  std::string body;

  // The first match wins, and `name` must be in lower case to match. A missing header and an empty
  // one both give an empty string; `has` tells them apart.
  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return v;
    return {};
  }
  bool has(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return true;
    return false;
  }
};

struct CannedReply {
  int status = 200;
  std::string body{};
  std::vector<std::pair<std::string, std::string>> headers{};
  bool cut = false;                    // close without answering
  std::chrono::milliseconds delay{0};  // wait before answering
};

class LoopbackServer {
 public:
  using Handler = std::function<CannedReply(const SeenRequest&)>;

  explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which `getsockname` reads back below, so servers in
    // parallel tests do not collide.
    addr.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket is listening and every member is constructed, including the
    // mutex and list declared after `thread_`.
    thread_ = std::thread([this] { run(); });
  }
  ~LoopbackServer() {
    // The shutdown makes a blocked `accept` fail, which ends `run`. The join then waits for a
    // request still being served, its delay included, before the members go away.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<SeenRequest> requests() const {
    std::lock_guard l(m_);
    return seen_;
  }

 private:
  void run() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      serve(c);
      ::close(c);
    }
  }
  static bool read_more(int c, std::string& buf) {
    char tmp[4096];
    ssize_t n = ::read(c, tmp, sizeof tmp);
    // End of stream and a read error look the same; `serve` then gives up, and the incomplete
    // request is neither recorded nor answered.
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  void serve(int c) {
    std::string buf;
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos)
      if (!read_more(c, buf)) return;
    SeenRequest req;
    std::string head = buf.substr(0, end);
    std::size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    req.method = first.substr(0, first.find(' '));
    // The target lies between the first and last space: in "GET /a/b HTTP/1.1" these are at 3 and
    // 8, so four characters from 4 give "/a/b".
    req.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    std::size_t content_length = 0;
    // `pos` stands on the line break before each header, hence the steps of 2. The last header has
    // no break after it, so `next` is npos, the line takes the rest and the loop ends.
    for (std::size_t pos = line_end; pos != std::string::npos && pos < head.size();) {
      std::size_t next = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (name == "content-length") content_length = std::stoul(value);
        req.headers.emplace_back(name, value);
      }
      pos = next;
    }
    // The reads for the head may already have brought in part of the body; only the remainder is
    // read below. Without a Content-Length the body is recorded as empty.
    std::string body = buf.substr(end + 4);
    while (body.size() < content_length)
      if (!read_more(c, body)) return;
    req.body = body.substr(0, content_length);
    {
      // The lock is released before the handler runs, so a handler may call `requests` without
      // deadlock and already finds the current request there.
      std::lock_guard l(m_);
      seen_.push_back(req);
    }
    CannedReply reply = handler_(req);
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    // Checked after the delay, so a reply can combine both: wait, then close without a byte sent.
    if (reply.cut) return;
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) +
                      " X\r\nContent-Length: " + std::to_string(reply.body.size()) +
                      "\r\nConnection: close\r\n";
    for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
    out += "\r\n" + reply.body;
    std::size_t done = 0;
    while (done < out.size()) {
      // `send` may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that
      // has hung up into an error return instead of a SIGPIPE that would kill the test process.
      ssize_t n = ::send(c, out.data() + done, out.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex m_;
  std::vector<SeenRequest> seen_;
};

}  // namespace zolt_client::testing
