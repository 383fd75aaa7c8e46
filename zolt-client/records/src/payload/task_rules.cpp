/*
 * Checks task requests and the answers given to them. validate stops at the first broken rule and
 * returns its text. sanitize runs validate first and hands back an adjusted copy, or nothing.
 * is_answer tests a reply against the request's options and its typed-answer flag, and does not
 * validate the request itself.
 */
#include "zolt_client/records/payload/task_rules.hpp"

#include <algorithm>
#include <set>

#include "zolt_client/base/text.hpp"

namespace zolt_client::inline records::task_rules {

namespace {

// The limit counts bytes, not characters; an empty word fails.
bool word_of(std::string_view s, std::size_t max_chars, std::string_view extra) {
  if (s.empty() || s.size() > max_chars) return false;
  return std::all_of(s.begin(), s.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || extra.find(c) != std::string_view::npos;
  });
}

// Not blank, at most `max_chars` characters, no character below U+0020 nor from U+007F to U+009F.
bool shown_text(std::string_view s, std::size_t max_chars) {
  return !text::is_blank(s) && text::scalar_count(s) <= max_chars && !text::has_control(s);
}

std::string in_quotes(std::string_view key) {
  return std::string("\"").append(key).append("\"");
}

}  // namespace

std::expected<void, std::string> validate(const TaskRequest& request) {
  auto fail = [](std::string text) { return std::unexpected(std::move(text)); };
  if (!word_of(request.task, max_task_chars, "._-")) return fail("task must be [a-z0-9._-]{1,64}");
  if (!shown_text(request.title, max_title_chars))
    return fail("request title must be 1.." + std::to_string(max_title_chars) + " characters");
  if (request.options.size() > max_options)
    return fail("at most " + std::to_string(max_options) + " options");
  if (request.options.empty() && !request.free_text) return fail("a request needs options or a typed answer");
  // The views point into `request.options`, which outlives the set, so no key is copied.
  std::set<std::string_view> keys;
  for (const auto& option : request.options) {
    if (!word_of(option.key, max_key_chars, "_-"))
      return fail("option key " + in_quotes(option.key) + " must be [a-z0-9_-]{1,32}");
    // is_answer takes "text" as the typed answer when free_text is set, so an option with that key
    // could not be told apart. Without free_text it is an ordinary key.
    if (request.free_text && option.key == "text") return fail("option key \"text\" is the typed answer");
    if (!keys.insert(option.key).second) return fail("option key " + in_quotes(option.key) + " repeats");
    if (!shown_text(option.label, max_label_chars))
      return fail("option labels must be 1.." + std::to_string(max_label_chars) + " characters");
  }
  return {};
}

// An unknown style does not reject the request but becomes "default". validate does not look at
// styles, so its rules still hold for the copy.
std::optional<TaskRequest> sanitize(const TaskRequest& request) {
  if (!validate(request)) return std::nullopt;
  TaskRequest out = request;
  for (auto& option : out.options)
    if (option.style != "default" && option.style != "primary" && option.style != "danger")
      option.style = "default";
  return out;
}

// The length limit holds for a note sent with an option too, not just for typed answers.
bool is_answer(const TaskRequest& request, std::string_view key, const std::optional<std::string>& note) {
  if (note && text::scalar_count(*note) > max_note_chars) return false;
  if (key == "text" && request.free_text) return note && !text::is_blank(*note);
  return std::any_of(request.options.begin(), request.options.end(),
                     [&](const TaskOption& o) { return o.key == key; });
}

}  // namespace zolt_client::inline records::task_rules
