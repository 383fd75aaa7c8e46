#include "zolt_client/base/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace zolt_client::inline base::log {
namespace {
std::mutex& mutex() {
  static std::mutex m;
  return m;
}
Sink& sink() {
  static Sink s;
  return s;
}

// The lines on their way to their streams, written by a thread of its own. Made once and never
// freed: the thread may still be blocked in a write when the process ends.
class Lines {
 public:
  static Lines& get() {
    static Lines* lines = new Lines();
    return *lines;
  }
  void put(int fd, std::string line) {
    {
      std::lock_guard l(m_);
      if (waiting_.size() >= kMaxLines || bytes_ + line.size() > kMaxBytes) {
        ++dropped_;
        ++dropped_total_;
        return;
      }
      bytes_ += line.size();
      waiting_.push_back({fd, std::move(line)});
      if (!started_) {
        started_ = true;
        std::thread([this] { run(); }).detach();
      }
    }
    cv_.notify_one();
  }
  std::uint64_t dropped() const {
    std::lock_guard l(m_);
    return dropped_total_;
  }
  bool idle() const {
    std::lock_guard l(m_);
    return waiting_.empty() && !writing_;
  }

 private:
  static constexpr std::size_t kMaxLines = 1000;
  static constexpr std::size_t kMaxBytes = 1 << 20;
  struct Line {
    int fd;
    std::string text;
  };
  static void write_all(int fd, const std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
      const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the stream is gone: the line with it
      at += static_cast<std::size_t>(n);
    }
  }
  void run() {
    std::unique_lock l(m_);
    for (;;) {
      cv_.wait(l, [&] { return !waiting_.empty(); });
      Line line = std::move(waiting_.front());
      waiting_.pop_front();
      bytes_ -= line.text.size();
      const std::uint64_t dropped = dropped_;
      dropped_ = 0;
      writing_ = true;
      // Written with no lock held: a stream nobody reads holds up this thread alone.
      l.unlock();
      if (dropped > 0)
        write_all(line.fd, "zolt_client::log: " + std::to_string(dropped) +
                               " lines were dropped while the log's reader did not keep up\n");
      line.text += '\n';
      write_all(line.fd, line.text);
      l.lock();
      writing_ = false;
    }
  }
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<Line> waiting_;
  std::size_t bytes_ = 0;
  std::uint64_t dropped_ = 0;        // since the last line written
  std::uint64_t dropped_total_ = 0;  // since the start
  bool started_ = false;
  bool writing_ = false;
};

}  // namespace

void set_sink(Sink s) {
  std::lock_guard l(mutex());
  sink() = std::move(s);
}

void write(Level level, std::string_view target, std::string_view text) {
  std::lock_guard l(mutex());
  if (sink()) {
    sink()(level, target, text);
    return;
  }
  if (level == Level::warning) emit_line(STDERR_FILENO, std::string(target) + ": " + std::string(text));
}

void emit_line(int fd, std::string line) {
  Lines::get().put(fd, std::move(line));
}

std::uint64_t dropped_lines() {
  return Lines::get().dropped();
}

bool lines_written() {
  return Lines::get().idle();
}

}  // namespace zolt_client::inline base::log
