#pragma once
// No network wait while the client-state lock is held. The lock tells this part which threads
// hold it; every HTTP request asks before it waits on the network, and one made by a thread that
// holds the lock is counted and logged (at debug level, with its method and path), so tests can
// hold the code to the rule.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zolt_client::inline base::lock_rule {

// Called by the client-state lock when this thread takes it and gives it up.
void taken();
void given_up();
// Whether this thread holds a client-state lock now.
bool held();

// Called by every request before it waits on the network.
void network_wait(std::string_view method, std::string_view url);

// Requests of the process so far that waited with the lock held, and the last one of them as
// "{method} {path}" (empty when there was none).
std::uint64_t waits_under_lock();
// Those of them this thread made.
std::uint64_t waits_under_lock_here();
std::string last_wait_under_lock();
// The distinct requests ("{method} {path}") that waited with the lock held after the count stood
// at `count`, in the order of their latest wait; a few dozen are kept, the oldest dropped first.
std::vector<std::string> waits_under_lock_since(std::uint64_t count);

}  // namespace zolt_client::inline base::lock_rule
