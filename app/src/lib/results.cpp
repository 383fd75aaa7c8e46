#include "app/lib/results.hpp"

#include "crypto/crypto.hpp"

namespace app {

void wipe_text(std::string& s) noexcept {
  if (!s.empty()) crypto::wipe(s.data(), s.size());
  s.clear();
}

namespace {
void wipe_all(std::vector<std::string>& words) noexcept {
  for (auto& w : words) wipe_text(w);
  words.clear();
}
}  // namespace

RecoveryWords& RecoveryWords::operator=(const RecoveryWords& other) {
  if (this != &other) {
    wipe_all(words);
    words = other.words;
  }
  return *this;
}

RecoveryWords& RecoveryWords::operator=(RecoveryWords&& other) noexcept {
  if (this != &other) {
    wipe_all(words);
    words = std::move(other.words);
  }
  return *this;
}

RecoveryWords::~RecoveryWords() {
  wipe_all(words);
}

}  // namespace app
