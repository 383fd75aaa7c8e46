/*
 * Takes the task list a system sends into a conversation and keeps it as a bounded snapshot fit
 * for display. apply_task_tree checks the sender, its membership and the stamp, then build cleans
 * the rows and repairs the parent links, and the result replaces the conversation's held tree as a
 * whole. The text helpers reduce foreign text to one short line, and mention_target brings the
 * target of a mention into one form.
 */
#include "zolt_client/team/tree.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "zolt_client/base/stamps.hpp"
#include "zolt_client/base/text.hpp"
#include "zolt_client/state/helpers.hpp"
#include "zolt_client/state/state.hpp"
#include "zolt_client/state_ops/incoming.hpp"
#include "zolt_proto/identity.hpp"

namespace zolt_client::team::tree {

namespace {

// Any other status is shown as "unknown"; the task itself is kept.
constexpr std::string_view kStatuses[] = {"pending", "running", "blocked", "done", "failed", "cancelled"};

// The bounds count bytes. With lo at 0 an empty string passes, which build uses for a task without
// a kind.
bool all_of(std::string_view s, std::size_t lo, std::size_t hi, bool (*ok)(char)) {
  return s.size() >= lo && s.size() <= hi && std::all_of(s.begin(), s.end(), ok);
}
bool lower_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
bool alnum(char c) {
  return lower_digit(c) || (c >= 'A' && c <= 'Z');
}
bool id_char(char c) {
  return alnum(c) || c == '-' || c == '.' || c == ':' || c == '_';
}
bool kind_char(char c) {
  return (c >= 'a' && c <= 'z') || c == '-' || c == '_';
}
bool slug_char(char c) {
  return lower_digit(c) || c == '-' || c == '.' || c == '_';
}
bool thread_char(char c) {
  return alnum(c) || c == '-' || c == '_';
}
bool handle_char(char c) {
  return lower_digit(c) || c == '-' || c == '.' || c == '_';
}

}  // namespace

// Tabs and line breaks become spaces so that words stay apart, and other control characters
// vanish: "a\r\nb" gives two spaces between the letters.
std::string sanitize_line(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    // next_scalar moves i past the character, so start to i spans its bytes, which are copied
    // unchanged.
    const char32_t c = text::next_scalar(text, i);
    if (c == U'\t' || c == U'\n' || c == U'\r')
      out.push_back(' ');
    else if (!text::is_control(c))
      out.append(text, start, i - start);
  }
  return out;
}

// Cleans before trimming, as a line break at either end is a space by then. n counts characters,
// not bytes, so the cut never splits one.
std::string clip(std::string_view text, std::size_t n) {
  const std::string line = sanitize_line(text);
  return std::string(text::first_scalars(text::trim(line), n));
}

// Accepts "*", a user id, or "@" with 1 to 32 handle characters, and returns it trimmed and in
// lower case: " @Ops.Bot " gives "@ops.bot". Anything else gives nothing.
std::optional<std::string> mention_target(std::string_view target) {
  std::string t(text::trim(target));
  for (auto& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (t == "*") return t;
  if (zolt_proto::parse_user_id(t)) return t;
  if (t.size() >= 2 && t.size() <= 33 && t[0] == '@' &&
      all_of(std::string_view(t).substr(1), 1, 32, handle_char))
    return t;
  return std::nullopt;
}

std::vector<TreeTask> build(const std::vector<TreeTask>& tasks) {
  const std::uint64_t now = now_ms();
  std::vector<TreeTask> kept;
  std::set<std::string> ids;
  for (const auto& in : tasks) {
    // Counts kept rows only, so skipped ones use up no room.
    if (kept.size() == max_tasks) break;
    if (!all_of(in.id, 1, 64, id_char) || ids.contains(in.id)) continue;
    TreeTask t;
    t.id = in.id;
    t.title = clip(in.title, 120);
    // Skipped before the id is recorded, so a later row with the same id and a usable title can
    // still be kept. Among usable rows the first one wins.
    if (t.title.empty()) continue;
    t.status = std::find(std::begin(kStatuses), std::end(kStatuses), in.status) != std::end(kStatuses)
                   ? in.status
                   : "unknown";
    t.kind = all_of(in.kind, 0, 16, kind_char) ? in.kind : "";
    ids.insert(t.id);
    // Only the form is checked here, because the parent may come later in the list.
    if (in.parent && all_of(*in.parent, 1, 64, id_char) && *in.parent != t.id) t.parent = in.parent;
    t.host = clip(in.host, 64);
    t.owner = clip(in.owner, 64);
    t.last = clip(in.last, 200);
    t.created = std::min(in.created, now);
    t.updated = std::min(in.updated, now);
    if (in.slug && all_of(*in.slug, 1, 64, slug_char)) t.slug = in.slug;
    if (in.thread && all_of(*in.thread, 1, 64, thread_char)) t.thread = in.thread;
    kept.push_back(std::move(t));
  }

  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < kept.size(); ++i) index.emplace(kept[i].id, i);
  // A link to a task that was not kept makes its task a root; the index.at calls below would throw
  // on it.
  for (auto& t : kept)
    if (t.parent && !index.contains(*t.parent)) t.parent.reset();

  // Levels settled so far (0: not yet). Each walk goes up from a task to a settled task or a
  // root, cutting the link that closes a cycle, then counts down, cutting where level 9 would be.
  std::vector<std::size_t> level(kept.size(), 0);
  // With links A to B, B to C and C to A, the walk from A reaches C, whose parent is already on
  // it. C loses its link and becomes level 1, then B gets 2 and A gets 3.
  for (std::size_t start = 0; start < kept.size(); ++start) {
    if (level[start]) continue;
    std::vector<std::size_t> walk{start};
    std::set<std::size_t> on_walk{start};
    while (true) {
      TreeTask& cur = kept[walk.back()];
      if (!cur.parent) break;
      const std::size_t p = index.at(*cur.parent);
      if (level[p]) break;
      if (on_walk.contains(p)) {
        cur.parent.reset();
        break;
      }
      walk.push_back(p);
      on_walk.insert(p);
    }
    for (auto it = walk.rbegin(); it != walk.rend(); ++it) {
      TreeTask& t = kept[*it];
      std::size_t l = t.parent ? level[index.at(*t.parent)] + 1 : 1;
      // In a chain of ten, the ninth task becomes a root at level 1 and the tenth follows at level
      // 2, so the deep part stays together as a tree of its own.
      if (l > max_depth) {
        t.parent.reset();
        l = 1;
      }
      level[*it] = l;
    }
  }
  return kept;
}

std::vector<ClientEvent> apply_task_tree(const Received& in, std::uint64_t ts, std::string_view host,
                                         const std::vector<TreeTask>& tasks) {
  const auto& [state, conversation, device, account] = in;
  if (system_gate(state, account).kind != SystemGate::Kind::allowed) return {};
  auto c = state.conversations.find(std::string(conversation));
  if (c == state.conversations.end()) return {};
  const auto& members = c->second.members;
  if (std::find(members.begin(), members.end(), account) == members.end()) return {};
  // The system's stamp as sent, so that every member device keeps the same snapshot.
  if (!stamp_in_reach(ts, now_ms())) return {};
  const std::string id(conversation);
  // One tree is held per conversation, whichever allowed system sent it, and only a higher stamp
  // replaces it. An empty list is stored too, which clears the tree shown before.
  if (auto held = state.ws.trees.find(id); held != state.ws.trees.end() && held->second.ts >= ts) return {};
  TaskTree tree;
  tree.ts = ts;
  tree.host = clip(host, 64);
  tree.from = device;
  tree.tasks = build(tasks);
  state.ws.trees[id] = std::move(tree);
  c->second.tree_ts = ts;
  return {ClientEvent{ClientEvent::TaskTree{id}}};
}

}  // namespace zolt_client::team::tree
