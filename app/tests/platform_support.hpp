// The desktop's dialogs, clipboard and Share UI as a test tells them to answer.
#pragma once

#include <deque>
#include <mutex>
#include <string>

#include "app/rich/platform.hpp"

namespace app_test {

// Plays the desktop for a test, which scripts the answers in the public fields before the calls
// and reads afterwards what was asked for. Dialog answers are used up one per call from the front
// of their queue, while the clipboard and share answers repeat unchanged. Each override takes the
// same mutex, but the fields are open to the test without it, so set and read them while no call
// is running.
class FakePlatform final : public app::rich::Platform {
 public:
  using Choice = std::expected<std::optional<std::filesystem::path>, std::string>;

  Choice open_file() override {
    std::lock_guard l(m_);
    ++opened;
    return next(opens);
  }
  Choice save_file(std::string_view proposed_name) override {
    std::lock_guard l(m_);
    proposed.emplace_back(proposed_name);
    return next(saves);
  }
  Choice save_file_as(std::string_view proposed_name, const app::rich::FileFilter& filter) override {
    {
      // This lock must end before save_file below, which takes the same non-recursive mutex.
      std::lock_guard l(m_);
      filters.push_back(filter);
    }
    return save_file(proposed_name);
  }
  [[nodiscard]] std::expected<std::vector<std::filesystem::path>, std::string> clipboard_files() override {
    std::lock_guard l(m_);
    return clipboard;
  }
  [[nodiscard]] std::expected<std::string, std::string> share_file(const std::filesystem::path& file,
                                                                   std::string_view) override {
    std::lock_guard l(m_);
    shared.push_back(file);
    return share_answer;
  }
  bool has_share_ui() override {
    std::lock_guard l(m_);
    return share_ui;
  }

  std::deque<Choice> opens, saves;  // answered in turn; an empty queue fails like a dialog that broke
  std::vector<std::filesystem::path> clipboard;
  std::expected<std::string, std::string> share_answer = std::unexpected(std::string(app::rich::kNoShareUi));
  bool share_ui = false;  // none, as on this system
  std::vector<std::string> proposed;
  std::vector<app::rich::FileFilter> filters;
  std::vector<std::filesystem::path> shared;
  int opened = 0;

 private:
  // Called with m_ already held by the dialog methods, so it must not lock again.
  static Choice next(std::deque<Choice>& q) {
    if (q.empty()) return std::unexpected(std::string("the dialog broke"));
    Choice c = std::move(q.front());
    q.pop_front();
    return c;
  }
  std::mutex m_;
};

}  // namespace app_test
