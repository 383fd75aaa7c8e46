#pragma once
// What the upload and the download share: the progress callback and the retry rule of one blob
// request (at most four attempts, waiting 500, 1000 and 2000 ms, only after a network failure or
// a 5xx status, 507 included).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>

#include "zolt_client/base/error.hpp"

namespace zolt_client::attachments {

// (bytes done, bytes total); may be called from any thread.
using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;
// How a retry waits; tests record the waits instead of sleeping.
using Sleep = std::function<void(std::chrono::milliseconds)>;

inline constexpr int kAttempts = 4;
inline constexpr std::chrono::milliseconds kFirstWait{500};

// Network, or Server with a status from 500 to 599.
bool is_transient(const Error& e);

void sleep_on_thread(std::chrono::milliseconds wait);

template <class Op>
auto with_retry(Op&& op, const Sleep& sleep = {}) -> decltype(op()) {
  std::chrono::milliseconds wait = kFirstWait;
  for (int attempt = 0;; ++attempt) {
    auto r = op();
    if (r || !is_transient(r.error()) || attempt + 1 >= kAttempts) return r;
    if (sleep) {
      sleep(wait);
    } else {
      sleep_on_thread(wait);
    }
    wait *= 2;
  }
}

}  // namespace zolt_client::attachments
