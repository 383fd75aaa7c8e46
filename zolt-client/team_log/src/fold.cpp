#include "zolt_client/team_log/fold.hpp"

#include <algorithm>
#include <any>
#include <deque>
#include <map>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "zolt_client/team_log/record.hpp"
#include "zolt_client/team_log/rules.hpp"

namespace zolt_client::team_log {

namespace {

bool is_genesis(const Body& b) {
  return std::holds_alternative<Op::Genesis>(b.op.value);
}

constexpr std::size_t npos = static_cast<std::size_t>(-1);

// What a re-fold keeps for the next: the chain's parsed entries, their positions, the parent of
// every record outside the chain, and the state after every `stride`-th entry, so the state
// before any entry costs at most `stride` applications.
struct Memo {
  static constexpr std::size_t stride = 32;
  struct Entry {
    std::string id;
    std::string author;
    Op op;
  };
  std::vector<Entry> chain;
  std::unordered_map<std::string, std::size_t> pos;
  std::unordered_map<std::string, std::optional<std::string>> held;  // none: the body does not parse
  std::vector<LogState> checkpoints;  // [k]: after entry k * stride + stride - 1

  // The state after applying the chain up to and including entry `p`.
  LogState state_after(std::size_t p) const {
    const std::size_t k = (p + 1) / stride;  // checkpoints fully at or before the entry
    LogState st = k == 0 ? LogState{} : checkpoints[k - 1];
    for (std::size_t i = k * stride; i <= p; ++i) apply(st, chain[i].author, chain[i].op);
    return st;
  }
};

// The memo when it belongs to the log's present chain. The head decides: ids are hashes of bodies
// that name their parents, so one head has one chain below it.
const Memo* memo_of(const TeamLog& log) {
  const Memo* m = std::any_cast<Memo>(&log.memo.value);
  if (!m || m->chain.size() != log.chain.size()) return nullptr;
  if (!log.chain.empty() && m->chain.back().id != log.chain.back()) return nullptr;
  return m;
}

// A record the fold may try: where it hangs and, once needed, its parsed body.
struct Candidate {
  Candidate(const std::string* id, const SignedRecord* rec, std::string_view prev, std::size_t pos = npos,
            const Body* body = nullptr)
      : id(id), rec(rec), prev(prev), pos(pos), body(body) {}
  const std::string* id;
  const SignedRecord* rec;
  std::string_view prev;
  std::size_t pos = npos;  // position in the memo's chain, for a record chained before
  const Body* body = nullptr;
  std::optional<std::string> author;
  bool taken = false;
};

}  // namespace

void refold_full(TeamLog& log) {
  Memo m;
  std::deque<Body> bodies;
  std::vector<Candidate> cands;
  cands.reserve(log.recs.size());
  for (const auto& [id, rec] : log.recs) {
    auto b = body_of(rec);
    if (!b) {
      m.held.emplace(id, std::nullopt);
      continue;
    }
    const Body& body = bodies.emplace_back(std::move(*b));
    cands.emplace_back(&id, &rec, body.prev, npos, &body);
  }
  std::unordered_map<std::string_view, std::vector<std::size_t>> children;
  children.reserve(cands.size());
  for (std::size_t i = 0; i < cands.size(); ++i) children[cands[i].prev].push_back(i);

  LogState st;
  std::vector<std::string> chain;
  std::string_view head;
  // A chain never holds more entries than there are records; ids are hashes, so no cycle forms.
  while (chain.size() < cands.size()) {
    auto it = children.find(head);
    if (it == children.end()) break;
    Candidate* taken = nullptr;
    for (std::size_t i : it->second) {
      Candidate& c = cands[i];
      std::string a = author_account(*c.body);
      if (chain.empty() ? is_genesis(*c.body) : !validate(st, a, c.body->op).has_value()) {
        c.author = std::move(a);
        taken = &c;
        break;
      }
    }
    if (!taken) break;
    taken->taken = true;
    apply(st, *taken->author, taken->body->op);
    m.pos.emplace(*taken->id, chain.size());
    m.chain.push_back({*taken->id, *taken->author, taken->body->op});
    chain.push_back(*taken->id);
    if (chain.size() % Memo::stride == 0) m.checkpoints.push_back(st);
    head = *taken->id;
  }
  for (const auto& c : cands)
    if (!c.taken) m.held.emplace(*c.id, std::string(c.prev));
  log.chain = std::move(chain);
  log.state = std::move(st);
  log.memo.value = std::move(m);
}

void refold(TeamLog& log) {
  Memo* m = std::any_cast<Memo>(&log.memo.value);
  if (!m || memo_of(log) != m) return refold_full(log);
  const std::size_t len = m->chain.size();

  // Sort the records into those chained before, those held before and those new since, and
  // find the earliest entry whose children changed: the fold is the same up to its parent.
  std::deque<Body> fresh;
  std::vector<Candidate> cands;
  std::vector<const std::string*> unparsed;
  cands.reserve(log.recs.size());
  std::size_t chained = 0;
  std::size_t from = len;
  bool touched = false;
  for (const auto& [id, rec] : log.recs) {
    if (auto p = m->pos.find(id); p != m->pos.end()) {
      ++chained;
      const std::string_view prev = p->second == 0 ? std::string_view() : m->chain[p->second - 1].id;
      cands.emplace_back(&id, &rec, prev, p->second);
      continue;
    }
    if (auto h = m->held.find(id); h != m->held.end()) {
      if (h->second)
        cands.emplace_back(&id, &rec, *h->second);
      else
        unparsed.push_back(&id);
      continue;
    }
    auto b = body_of(rec);
    if (!b) {
      unparsed.push_back(&id);
      continue;
    }
    const Body& body = fresh.emplace_back(std::move(*b));
    if (body.prev.empty()) {
      if (is_genesis(body)) {
        from = 0;
        touched = true;
      }
    } else if (auto p = m->pos.find(body.prev); p != m->pos.end()) {
      from = std::min(from, p->second + 1);
      touched = true;
    }
    cands.emplace_back(&id, &rec, body.prev, npos, &body);
  }
  if (chained != len) return refold_full(log);  // a chained record is gone

  std::vector<Memo::Entry> suffix;
  std::vector<LogState> marks;
  LogState st;
  if (touched) {
    std::unordered_map<std::string_view, std::vector<std::size_t>> children;
    for (std::size_t i = 0; i < cands.size(); ++i)
      if (cands[i].pos == npos || cands[i].pos >= from) children[cands[i].prev].push_back(i);
    std::deque<Body> parsed;  // held records, parsed when first tried
    if (from > 0) st = m->state_after(from - 1);
    std::string_view head = from == 0 ? std::string_view() : m->chain[from - 1].id;
    std::size_t length = from;
    while (length < log.recs.size()) {
      auto it = children.find(head);
      if (it == children.end()) break;
      Candidate* taken = nullptr;
      for (std::size_t i : it->second) {
        Candidate& c = cands[i];
        const std::string* author;
        const Op* op;
        if (c.pos != npos) {
          author = &m->chain[c.pos].author;
          op = &m->chain[c.pos].op;
        } else {
          if (!c.body) {
            auto b = body_of(*c.rec);
            if (!b) continue;
            c.body = &parsed.emplace_back(std::move(*b));
          }
          if (!c.author) c.author = author_account(*c.body);
          author = &*c.author;
          op = &c.body->op;
        }
        const bool ok = length == 0 ? std::holds_alternative<Op::Genesis>(op->value)
                                    : !validate(st, *author, *op).has_value();
        if (ok) {
          apply(st, *author, *op);
          suffix.push_back({*c.id, *author, *op});
          taken = &c;
          break;
        }
      }
      if (!taken) break;
      taken->taken = true;
      ++length;
      if (length % Memo::stride == 0) marks.push_back(st);
      head = *taken->id;
    }
  }

  // Everything outside the new chain is held: what fell off the old chain, what stayed held and
  // what is new and did not join.
  std::unordered_map<std::string, std::optional<std::string>> held;
  for (const auto& c : cands) {
    const bool kept = touched ? (c.pos != npos && c.pos < from) || c.taken : c.pos != npos;
    if (!kept) held.emplace(*c.id, std::string(c.prev));
  }
  for (const auto* id : unparsed) held.emplace(*id, std::nullopt);
  m->held = std::move(held);
  if (!touched) return;

  for (std::size_t i = from; i < len; ++i) m->pos.erase(m->chain[i].id);
  m->chain.resize(from);
  m->checkpoints.resize(from / Memo::stride);
  log.chain.resize(from);
  for (auto& e : suffix) {
    m->pos.emplace(e.id, m->chain.size());
    log.chain.push_back(e.id);
    m->chain.push_back(std::move(e));
  }
  for (auto& s : marks) m->checkpoints.push_back(std::move(s));
  log.state = std::move(st);
}

std::optional<LogState> state_before(const TeamLog& log, const std::string& id) {
  if (const Memo* m = memo_of(log)) {
    auto p = m->pos.find(id);
    if (p == m->pos.end()) return std::nullopt;
    return m->state_after(p->second);
  }
  LogState st;
  for (const auto& entry : log.chain) {
    auto it = log.recs.find(entry);
    if (it == log.recs.end()) return std::nullopt;
    auto b = body_of(it->second);
    if (!b) return std::nullopt;
    apply(st, author_account(*b), b->op);
    if (entry == id) return st;
  }
  return std::nullopt;
}

std::optional<std::size_t> chain_position(const TeamLog& log, const std::string& id) {
  if (const Memo* m = memo_of(log)) {
    auto p = m->pos.find(id);
    if (p == m->pos.end()) return std::nullopt;
    return p->second;
  }
  auto it = std::find(log.chain.begin(), log.chain.end(), id);
  if (it == log.chain.end()) return std::nullopt;
  return static_cast<std::size_t>(it - log.chain.begin());
}

std::vector<std::string> unrooted(const TeamLog& log) {
  // A record is rooted when it parses and is a genesis with no parent, or its parent is a held
  // record that is rooted; chained records are rooted. Walked up from each record once.
  const Memo* m = memo_of(log);
  struct Node {
    std::optional<std::string> prev;  // none: the body does not parse
    bool genesis = false;
    int rooted = -1;  // -1 not yet known
  };
  std::unordered_map<std::string_view, Node> nodes;
  nodes.reserve(log.recs.size());
  for (const auto& [id, rec] : log.recs) {
    Node n;
    const std::optional<std::string>* known = nullptr;
    if (m)
      if (auto h = m->held.find(id); h != m->held.end()) known = &h->second;
    if (m && m->pos.contains(id)) {
      n.rooted = 1;
    } else if (known && !*known) {
      n.rooted = 0;
    } else if (known && !(*known)->empty()) {
      n.prev = **known;  // a held record with a parent: whether it is a genesis does not matter
    } else if (auto b = body_of(rec)) {
      n.genesis = is_genesis(*b);
      n.prev = std::move(b->prev);
    } else {
      n.rooted = 0;
    }
    nodes.emplace(id, std::move(n));
  }
  std::vector<Node*> path;
  for (auto& [id, node] : nodes) {
    Node* at = &node;
    while (at->rooted < 0) {
      path.push_back(at);
      if (at->prev->empty()) {
        at->rooted = at->genesis ? 1 : 0;
        break;
      }
      auto parent = nodes.find(*at->prev);
      if (parent == nodes.end()) {
        at->rooted = 0;
        break;
      }
      if (parent->second.rooted == -2) {  // a cycle, which hashes rule out; treat as unrooted
        at->rooted = 0;
        break;
      }
      at->rooted = -2;
      at = &parent->second;
    }
    const int verdict = at->rooted;
    for (Node* p : path) p->rooted = verdict;
    path.clear();
  }
  std::vector<std::string> out;
  for (const auto& [id, rec] : log.recs)
    if (nodes.at(id).rooted != 1) out.push_back(id);
  return out;
}

std::vector<std::string> prune_unrooted(TeamLog& log, std::size_t max_per_author) {
  std::map<std::string, std::vector<std::tuple<std::uint64_t, std::string>>> by_author;
  for (auto& id : unrooted(log)) {
    auto b = body_of(log.recs.at(id));
    by_author[b ? author_account(*b) : std::string()].emplace_back(b ? b->ts : 0, std::move(id));
  }
  std::vector<std::string> removed;
  for (auto& [author, list] : by_author) {
    if (list.size() <= max_per_author) continue;
    std::sort(list.begin(), list.end());
    for (std::size_t i = 0; i < list.size() - max_per_author; ++i) {
      log.recs.erase(std::get<1>(list[i]));
      removed.push_back(std::move(std::get<1>(list[i])));
    }
  }
  return removed;
}

std::pair<std::string, std::string> op_text(const Op& op) {
  auto join = [](const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
      if (!out.empty()) out += ", ";
      out += p;
    }
    return out;
  };
  return std::visit(
      [&](const auto& o) -> std::pair<std::string, std::string> {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, Op::Genesis>) {
          return {"created", "created the workspace " + o.name};
        } else if constexpr (std::is_same_v<T, Op::Role>) {
          static constexpr const char* phrase[] = {"an owner", "an admin", "a member", "a guest"};
          return {"role", "made " + o.account + " " + phrase[static_cast<int>(o.role)]};
        } else if constexpr (std::is_same_v<T, Op::Transfer>) {
          return {"owner", "transferred ownership to " + o.to};
        } else if constexpr (std::is_same_v<T, Op::Set>) {
          std::vector<std::string> parts;
          if (o.name) parts.push_back("renamed the workspace to " + *o.name);
          if (o.topic) parts.push_back("changed the description");
          if (o.settings) parts.push_back("changed the workspace settings");
          return {"settings", join(parts)};
        } else if constexpr (std::is_same_v<T, Op::Ban>) {
          return {o.on ? "ban" : "unban", (o.on ? "banned " : "unbanned ") + o.account};
        } else if constexpr (std::is_same_v<T, Op::Channel>) {
          if (o.created)
            return {"channel",
                    std::string("created a ") + (o.public_ == false ? "private" : "public") + " channel"};
          std::vector<std::string> parts;
          if (o.public_) parts.push_back(*o.public_ ? "made a channel public" : "made a channel private");
          if (o.archived) parts.push_back(*o.archived ? "archived a channel" : "unarchived a channel");
          if (o.posting)
            parts.push_back(*o.posting == Allowed::everyone ? "let everyone post in a channel"
                                                            : "made a channel announcement-only");
          return {"channel", join(parts)};
        } else if constexpr (std::is_same_v<T, Op::ChannelAdmin>) {
          return {"channel_admin", (o.on ? "added " : "removed ") + o.account + " as channel admin"};
        } else {
          if (o.members.empty()) return {"group", "deleted @" + o.handle};
          return {"group", "set @" + o.handle + " to " + std::to_string(o.members.size()) + " people"};
        }
      },
      op.value);
}

}  // namespace zolt_client::team_log
