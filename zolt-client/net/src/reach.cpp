/*
 * Keeps, for each origin, whether its last finished request got an answer, and tells listeners
 * when that changes. The HTTP client reports through answered and unanswered; listen registers a
 * callback that lasts as long as the returned Listening. Two levels of lock guard this: the
 * table's mutex for the maps, and one in each Entry for the call itself. They are never held
 * together, so a listener may use Reach again from inside its call.
 */
#include "zolt_client/net/reach.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace zolt_client::net {
namespace {

// A listener is called under its own lock, and its end waits for a call under way: nothing is
// called once `Listening` is gone.
struct Entry {
  std::mutex m;
  bool alive = true;
  // Also asks for a call at each answer that changes nothing; repeated failures are still told
  // once.
  bool every_answer = false;
  Reach::Listener call;
};

struct Origin {
  bool unanswering = false;
  std::map<std::uint64_t, std::shared_ptr<Entry>> listeners;
};

struct Table {
  std::mutex m;
  std::uint64_t next = 1;
  std::map<std::string, Origin, std::less<>> origins;
};

Table& table() {
  static Table* t = new Table;  // outlives every static that may still make a request at exit
  return *t;
}

// Records what a request found and tells the listeners of a change, outside the table's lock.
void found(std::string_view url, bool answering) {
  // The copied pointers keep an entry alive if its Listening ends between the two locks; "alive"
  // then stops the call.
  std::vector<std::shared_ptr<Entry>> tell;
  {
    Table& t = table();
    std::lock_guard l(t.m);
    const std::string origin = origin_of(url);
    auto it = t.origins.find(origin);
    if (it == t.origins.end()) it = t.origins.emplace(origin, Origin{}).first;
    // The two flags have opposite senses, so equal means changed. A new origin starts as
    // answering: a first success (false, true) is no change, a first failure (false, false) is.
    const bool changed = it->second.unanswering == answering;
    it->second.unanswering = !answering;
    for (const auto& [id, listener] : it->second.listeners)
      if (changed || (answering && listener->every_answer)) tell.push_back(listener);
  }
  for (const auto& entry : tell) {
    std::lock_guard l(entry->m);
    if (entry->alive) entry->call(answering);
  }
}

}  // namespace

// Keeps scheme, host and port, and cuts at the first "/", "?" or "#" after them. Text without
// "://" comes back whole.
std::string origin_of(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const auto end = url.find_first_of("/?#", scheme + 3);
  return std::string(url.substr(0, end));
}

void Reach::answered(std::string_view url) {
  found(url, true);
}

void Reach::unanswered(std::string_view url) {
  found(url, false);
}

bool Reach::unanswering(std::string_view url) {
  Table& t = table();
  std::lock_guard l(t.m);
  auto it = t.origins.find(origin_of(url));
  return it != t.origins.end() && it->second.unanswering;
}

Reach::Listening Reach::listen(std::string_view url, Listener listener, bool every_answer) {
  Table& t = table();
  std::lock_guard l(t.m);
  // Ids start at 1, which leaves 0 to mark a Listening that was moved from.
  const std::uint64_t id = t.next++;
  std::string origin = origin_of(url);
  auto it = t.origins.find(origin);
  if (it == t.origins.end()) it = t.origins.emplace(origin, Origin{}).first;
  auto entry = std::make_shared<Entry>();
  entry->call = std::move(listener);
  entry->every_answer = every_answer;
  it->second.listeners.emplace(id, std::move(entry));
  return Listening(std::move(origin), id);
}

Reach::Listening::Listening(Listening&& other) noexcept
    : origin_(std::move(other.origin_)), id_(std::exchange(other.id_, 0)) {}

Reach::Listening& Reach::Listening::operator=(Listening&& other) noexcept {
  if (this != &other) {
    // Takes over the old registration and ends it when this block closes.
    Listening gone(std::move(*this));
    origin_ = std::move(other.origin_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Reach::Listening::~Listening() {
  if (!id_) return;
  std::shared_ptr<Entry> entry;
  {
    Table& t = table();
    std::lock_guard l(t.m);
    auto it = t.origins.find(origin_);
    if (it == t.origins.end()) return;
    auto e = it->second.listeners.find(id_);
    if (e == it->second.listeners.end()) return;
    entry = std::move(e->second);
    it->second.listeners.erase(e);
  }
  // Waits for a call under way. The mutex is not recursive, so a listener must not end its own
  // Listening from inside its call.
  std::lock_guard l(entry->m);
  entry->alive = false;
}

}  // namespace zolt_client::net
