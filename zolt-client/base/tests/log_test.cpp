// The log never waits on its reader: with standard error a pipe nobody reads, the callers go on,
// the lines past what may wait are dropped and counted, and once the pipe is read again the count
// is written before the next line.
#include "zolt_client/base/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace {

namespace log = zolt_client::log;

TEST(Log, AStreamNobodyReadsHoldsUpNoCaller) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(::dup2(fds[1], STDERR_FILENO), 0);
  const std::uint64_t dropped_before = log::dropped_lines();
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  // Far more than the pipe and the queue hold together.
  std::thread caller([&] {
    for (int i = 0; i < 20000; ++i)
      log::warn("zolt_client::test", "line " + std::to_string(i) + std::string(100, 'x'));
    std::lock_guard l(m);
    done = true;
    cv.notify_all();
  });
  bool returned = false;
  {
    std::unique_lock l(m);
    returned = cv.wait_for(l, std::chrono::seconds(30), [&] { return done; });
  }
  EXPECT_TRUE(returned) << "a caller waited on the stream";
  EXPECT_GT(log::dropped_lines(), dropped_before);
  // The pipe read again: the writer goes on, and tells how many lines it dropped.
  std::string seen;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  char buf[65536];
  while (seen.find("lines were dropped") == std::string::npos && std::chrono::steady_clock::now() < until) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
    if (seen.size() > (1 << 22)) seen.erase(0, seen.size() - 4096);
  }
  EXPECT_NE(seen.find("lines were dropped while the log's reader did not keep up"), std::string::npos);
  // The rest of what waited, read before standard error is given back.
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  while (!log::lines_written() && std::chrono::steady_clock::now() < until)
    if (::read(fds[0], buf, sizeof buf) <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fds[1]);
  // Whatever still waits goes to standard error again; the pipe is read to its end.
  while (::read(fds[0], buf, sizeof buf) > 0 || errno == EAGAIN) {
    if (log::lines_written()) break;
  }
  ::close(fds[0]);
  caller.join();
}

}  // namespace
