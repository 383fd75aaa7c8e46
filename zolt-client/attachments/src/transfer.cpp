/*
 * Tells network failures and server statuses 500 to 599 from other errors, and offers a wait that
 * blocks the calling thread.
 */
#include "zolt_client/attachments/transfer.hpp"

#include <thread>

namespace zolt_client::attachments {

bool is_transient(const Error& e) {
  return e.kind() == Error::Kind::Network ||
         (e.kind() == Error::Kind::Server && e.status() >= 500 && e.status() <= 599);
}

void sleep_on_thread(std::chrono::milliseconds wait) {
  std::this_thread::sleep_for(wait);
}

}  // namespace zolt_client::attachments
