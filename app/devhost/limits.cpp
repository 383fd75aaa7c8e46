/*
 * Turns limit constants taken from across the program into two Markdown tables, returned as one
 * string. Each row pairs a hand-written description with a bound worded by a small form function,
 * and with the constant's name as spelled in the source. Because number and name come from one
 * macro argument, they cannot drift apart; the description and the trailing words can, and need
 * care when a constant changes meaning. Nothing here enforces a bound, and no state is kept
 * between calls.
 */
#include "limits.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/lib/catalogue.hpp"
#include "app/lib/commands.hpp"
#include "app/lib/conversations.hpp"
#include "app/rich/commands.hpp"
#include "app/rich/stage.hpp"
#include "zolt_client/attachments/checks.hpp"
#include "zolt_client/base/text.hpp"
#include "zolt_client/messaging/dispatch.hpp"
#include "zolt_client/messaging/receipts.hpp"
#include "zolt_client/records/rich/bookmarks.hpp"
#include "zolt_client/records/rich/later.hpp"
#include "zolt_client/state_ops/incoming.hpp"
#include "zolt_client/team/prefs_checks.hpp"
#include "zolt_client/team_log/rules.hpp"

namespace devhost {
namespace {

// Filled by position from ZOLT_BOUND: all three members are strings, so a changed order would
// still compile and put text in the wrong column.
struct Row {
  std::string what, bound, constant;
};

// The bound as the refusals say it: whole mebibytes as MiB, other sizes in bytes.
std::string bytes(std::uint64_t n) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  // The first test keeps 0 as "0 bytes", since 0 also divides evenly. 31457280 gives "30 MiB",
  // while 1572864 (one and a half) stays "1572864 bytes".
  if (n >= kMiB && n % kMiB == 0) return std::to_string(n / kMiB) + " MiB";
  return std::to_string(n) + " bytes";
}
std::string at_most(std::uint64_t n) {
  return "at most " + std::to_string(n);
}
std::string at_most_bytes(std::uint64_t n) {
  return "at most " + bytes(n);
}
// The lower end is fixed text, not read from a constant, so this form suits only values whose
// minimum really is 1.
std::string one_to(std::uint64_t n) {
  return "1 to " + std::to_string(n);
}
std::string one_to_bytes(std::uint64_t n) {
  return "1 to " + bytes(n);
}
// The bare number, for a value that applies as it stands and is not a ceiling.
std::string exactly(std::uint64_t n) {
  return std::to_string(n);
}

std::string table(std::string_view name, const std::vector<Row>& rows) {
  std::string out =
      "<!-- generated: " + std::string(name) + " -->\n| what | bound | constant |\n|---|---|---|\n";
  // Cells go in unescaped: a "|" or a line break in a description would split the row.
  for (const Row& row : rows) out += "| " + row.what + " | " + row.bound + " | " + row.constant + " |\n";
  return out + "<!-- end: " + std::string(name) + " -->\n";
}

}  // namespace

// The constant's column is the very name the bound is read from.
#define ZOLT_BOUND(what, form, constant, words)     \
  Row {                                             \
    what, form(constant) + words, "`" #constant "`" \
  }

// The using directive also shapes the output: the macro prints each name as written here, so
// adding or dropping a qualifier changes the third column.
std::string limits_markdown() {
  using namespace zolt_client;
  const std::vector<Row> reads = {
      ZOLT_BOUND("`messages`: a page's `limit`", one_to, app::commands::kPageMax, ""),
      ZOLT_BOUND("`messages`: a page without `limit` (`before`, `after`, `around`)", exactly,
                 app::commands::kPageDefault, ""),
      ZOLT_BOUND("`activity`", at_most, app::kActivityLimit, " items"),
      ZOLT_BOUND("`search_messages`", at_most, app::kSearchLimit, " hits"),
      ZOLT_BOUND("either list, whatever it is asked", at_most, app::kMaxListed, ""),
  };
  // The last argument follows the number directly, so it brings its own leading space: a constant
  // of 5 with " characters" reads "at most 5 characters".
  const std::vector<Row> bounds = {
      ZOLT_BOUND("a message id (`message`, `replyTo`, `thread`, `root`, `around`, `before`, `after`, `ids`)",
                 one_to, text::kMaxTokenIdBytes, " letters, digits, \"-\" or \"_\""),
      ZOLT_BOUND("`id`, `conversation`, `team`, `channel`", at_most_bytes, app::frame::kMaxIdBytes, ""),
      ZOLT_BOUND("`account`", at_most_bytes, app::frame::kMaxAccountBytes, ""),
      ZOLT_BOUND("a text", one_to_bytes, state_ops::kMaxBodyBytes, ""),
      ZOLT_BOUND("a caption", at_most_bytes, attachments::kMaxCaptionBytes, ""),
      ZOLT_BOUND("an attachment", at_most_bytes, attachments::kMaxAttachmentBytes, ""),
      ZOLT_BOUND("a staged file (picked, pasted or shared)", at_most_bytes, app::rich::kMaxStagedFile, ""),
      ZOLT_BOUND("the staged bytes the page holds", at_most_bytes, app::rich::kMaxStagedBytes, ""),
      ZOLT_BOUND("a read of a staged or downloaded file", at_most_bytes, app::rich::kMaxReadWindow, ""),
      ZOLT_BOUND("a workspace's or channel's name", one_to, team_log::max_name_chars, " characters"),
      ZOLT_BOUND("a topic", at_most, team_log::max_topic_chars, " characters"),
      ZOLT_BOUND("a bookmark's title", at_most, Bookmark::max_title_chars, " characters"),
      ZOLT_BOUND("bookmarks of a conversation", at_most, Bookmark::max_active, ""),
      ZOLT_BOUND("reminders; scheduled messages", at_most, LaterState::max_entries, " each"),
      ZOLT_BOUND("systems of a workspace", at_most, team::workspace_mode::max_systems, ""),
      ZOLT_BOUND("a forward", one_to, app::commands::kMaxForwardTargets, " conversations"),
      ZOLT_BOUND("payloads held back while an account's keys changed", at_most, messaging::kMaxHeld,
                 " per account, the oldest dropped"),
      ZOLT_BOUND("read receipts waiting per conversation", at_most, messaging::kMaxPendingRead, ""),
  };
  // These names go into the start and end markers, so renaming one changes the markers too.
  return table("reads", reads) + table("bounds", bounds);
}

#undef ZOLT_BOUND

}  // namespace devhost
