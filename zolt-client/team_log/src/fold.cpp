#include "zolt_client/team_log/fold.hpp"

#include <algorithm>
#include <map>
#include <string_view>
#include <tuple>

#include "zolt_client/team_log/record.hpp"
#include "zolt_client/team_log/rules.hpp"

namespace zolt_client::team_log {

namespace {

struct Parsed {
  const std::string* id;
  Body body;
};

// Every parsable record in ascending id order, and each parent's children in that order.
struct Index {
  std::vector<Parsed> recs;
  std::unordered_map<std::string_view, std::vector<std::size_t>> children;

  explicit Index(const TeamLog& log) {
    recs.reserve(log.recs.size());
    for (const auto& [id, rec] : log.recs) {
      auto b = body_of(rec);
      if (!b) continue;
      recs.push_back({&id, std::move(*b)});
    }
    children.reserve(recs.size());
    for (std::size_t i = 0; i < recs.size(); ++i) children[recs[i].body.prev].push_back(i);
  }
};

bool is_genesis(const Body& b) {
  return std::holds_alternative<Op::Genesis>(b.op.value);
}

}  // namespace

std::optional<std::size_t> Fold::position(const std::string& id) const {
  auto it = index_.find(id);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

std::optional<LogState> Fold::state_after(const std::string& id) const {
  auto pos = position(id);
  if (!pos) return std::nullopt;
  const std::size_t k = (*pos + 1) / stride;  // checkpoints fully at or before the entry
  LogState st = k == 0 ? LogState{} : checkpoints_[k - 1];
  for (std::size_t i = k * stride; i <= *pos; ++i) apply(st, chain_[i].author, chain_[i].op);
  return st;
}

Fold refold(TeamLog& log) {
  Index index(log);
  Fold fold;
  LogState st;
  std::vector<std::string> chain;
  std::string_view head;
  // A chain never holds more entries than there are records; ids are hashes, so no cycle forms.
  while (chain.size() < index.recs.size()) {
    auto it = index.children.find(head);
    if (it == index.children.end()) break;
    const Parsed* taken = nullptr;
    std::string author;
    for (std::size_t i : it->second) {
      const Parsed& c = index.recs[i];
      std::string a = author_account(c.body);
      if (chain.empty() ? is_genesis(c.body) : !validate(st, a, c.body.op).has_value()) {
        taken = &c;
        author = std::move(a);
        break;
      }
    }
    if (!taken) break;
    apply(st, author, taken->body.op);
    fold.index_.emplace(*taken->id, chain.size());
    fold.chain_.push_back({author, taken->body.op});
    chain.push_back(*taken->id);
    if (chain.size() % Fold::stride == 0) fold.checkpoints_.push_back(st);
    head = *taken->id;
  }
  log.chain = std::move(chain);
  log.state = std::move(st);
  return fold;
}

std::optional<LogState> state_before(const TeamLog& log, const std::string& id) {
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

std::vector<std::string> unrooted(const TeamLog& log) {
  Index index(log);
  std::vector<bool> rooted(index.recs.size(), false);
  std::vector<std::size_t> todo;
  if (auto it = index.children.find(std::string_view()); it != index.children.end())
    for (std::size_t i : it->second)
      if (is_genesis(index.recs[i].body)) todo.push_back(i);
  while (!todo.empty()) {
    const std::size_t i = todo.back();
    todo.pop_back();
    if (rooted[i]) continue;
    rooted[i] = true;
    if (auto it = index.children.find(*index.recs[i].id); it != index.children.end())
      for (std::size_t c : it->second)
        if (!rooted[c]) todo.push_back(c);
  }
  std::vector<std::string> out;
  std::size_t p = 0;
  for (const auto& [id, rec] : log.recs) {
    // Records whose body does not parse never join the chain; they count as unrooted too.
    if (p < index.recs.size() && *index.recs[p].id == id) {
      if (!rooted[p]) out.push_back(id);
      ++p;
    } else {
      out.push_back(id);
    }
  }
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
