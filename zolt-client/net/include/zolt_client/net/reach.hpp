#pragma once
// Whether a server answers, as this process's requests find it. A request that got no answer at
// all (no connection, its time limit, a connection closed under it) marks its server's origin
// unanswering; the first answer after that, of any request and any status, marks it answering
// again. Whoever waits on the server (the sync loop's back-off, the outbox) is told of each change
// at once, on the thread of the request that saw it: a listener only raises signals, it takes no
// lock of the client state and makes no request.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zolt_client::net {

// "scheme://host[:port]" of a URL; the URL itself when it has no "://".
std::string origin_of(std::string_view url);

class Reach {
 public:
  using Listener = std::function<void(bool answering)>;

  // What a request to `url` found: an answer, or none.
  static void answered(std::string_view url);
  static void unanswered(std::string_view url);
  // Whether the last request to the origin of `url` that found anything found no answer.
  static bool unanswering(std::string_view url);

  // Told of every change of the origin of `url` while the returned handle lives; with
  // `every_answer`, also of every answer that changes nothing (true each time).
  class Listening {
   public:
    Listening() = default;
    Listening(Listening&& other) noexcept;
    Listening& operator=(Listening&& other) noexcept;
    Listening(const Listening&) = delete;
    Listening& operator=(const Listening&) = delete;
    ~Listening();

   private:
    friend class Reach;
    Listening(std::string origin, std::uint64_t id) : origin_(std::move(origin)), id_(id) {}
    std::string origin_;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] static Listening listen(std::string_view url, Listener listener, bool every_answer = false);
};

}  // namespace zolt_client::net
