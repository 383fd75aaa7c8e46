// The value road (nlohmann::json) and the buffered road (Content): readers over parsed values.
#include <vector>

#include "jsonrec/source.hpp"
#include "jsonrec/writer.hpp"

namespace jsonrec {
namespace {

// What `DomSource` needs to know about nlohmann::json nodes. `ContentAdapter` offers the same
// static members for `Content`, so the two must be kept in step.
struct JsonAdapter {
  using Node = nlohmann::json;
  using Iter = nlohmann::json::const_iterator;
  static constexpr Road road = Road::value;

  static Kind kind(const Node& n) {
    switch (n.type()) {
      case nlohmann::json::value_t::boolean:
        return Kind::boolean;
      case nlohmann::json::value_t::number_integer:
      case nlohmann::json::value_t::number_unsigned:
      case nlohmann::json::value_t::number_float:
        return Kind::number;
      case nlohmann::json::value_t::string:
        return Kind::string;
      case nlohmann::json::value_t::array:
        return Kind::array;
      case nlohmann::json::value_t::object:
        return Kind::object;
      // Besides null this catches nlohmann's binary and discarded types, which have no JSON kind
      // of their own.
      default:
        return Kind::null;
    }
  }
  static bool boolean(const Node& n) { return n.get<bool>(); }
  static Number number(const Node& n) {
    // The unsigned test has to come first: `is_number_integer` is also true for unsigned numbers,
    // and reading one above the signed range as `int64_t` would change its value. A non-negative
    // number stored as signed still comes out as `unsigned_`, through `from_signed`.
    if (n.is_number_unsigned()) return Number::from_unsigned(n.get<std::uint64_t>());
    if (n.is_number_integer()) return Number::from_signed(n.get<std::int64_t>());
    return Number::from_double(n.get<double>());
  }
  static const std::string& string(const Node& n) { return n.get_ref<const std::string&>(); }
  static Iter begin(const Node& n) { return n.cbegin(); }
  static Iter end(const Node& n) { return n.cend(); }
  static std::size_t size(const Node& n) { return n.size(); }
  static const Node& element(Iter it) { return *it; }
  static const std::string& key(Iter it) { return it.key(); }
  static const Node& member(Iter it) { return *it; }
  // Surplus elements of an array read as a record.
  static Error surplus(std::size_t total, std::size_t) {
    // Names only the full length: five elements with three taken gives length 5, "fewer elements
    // in array".
    return errors::invalid_length(total, "fewer elements in array");
  }
};

// The counterpart of `JsonAdapter` for buffered content. Members are walked by position in their
// vector, so {"a":1,"a":2} yields the key "a" twice, in document order.
struct ContentAdapter {
  using Node = Content;
  static constexpr Road road = Road::buffered;
  // One iterator serves arrays and objects alike: it holds the node and an index, and `element` or
  // `member` picks the vector. Two iterators are equal only when both node and index match.
  struct Iter {
    const Node* node;
    std::size_t i;
    bool operator==(const Iter&) const = default;
    Iter& operator++() {
      ++i;
      return *this;
    }
  };
  static Kind kind(const Node& n) { return n.kind; }
  static bool boolean(const Node& n) { return n.boolean; }
  static Number number(const Node& n) { return n.number; }
  static const std::string& string(const Node& n) { return n.string; }
  static Iter begin(const Node& n) { return {&n, 0}; }
  static Iter end(const Node& n) { return {&n, n.kind == Kind::array ? n.items.size() : n.members.size()}; }
  static std::size_t size(const Node& n) { return n.kind == Kind::array ? n.items.size() : n.members.size(); }
  static const Node& element(Iter it) { return it.node->items[it.i]; }
  static const std::string& key(Iter it) { return it.node->members[it.i].first; }
  static const Node& member(Iter it) { return it.node->members[it.i].second; }
  static Error surplus(std::size_t total, std::size_t taken) {
    // Unlike the value road, the expectation is built from the number of elements taken: five
    // elements with three taken gives length 5 against `in_sequence_expected(3)`.
    return errors::invalid_length(total, errors::in_sequence_expected(taken));
  }
};

// Words the found value for an invalid-type error. Numbers are told apart by class, so 7, -7 and
// 7.5 each go through a different helper.
template <class A>
std::string describe_node(const typename A::Node& n) {
  switch (A::kind(n)) {
    case Kind::null:
      return errors::found_null();
    case Kind::boolean:
      return errors::found_bool(A::boolean(n));
    case Kind::number: {
      auto v = A::number(n);
      if (v.type == Number::Type::unsigned_) return errors::found_unsigned(v.u);
      if (v.type == Number::Type::negative) return errors::found_signed(v.i);
      return errors::found_float(v.f);
    }
    case Kind::string:
      return errors::found_string(A::string(n));
    case Kind::array:
      return errors::found_sequence();
    case Kind::object:
      return errors::found_map();
  }
  return errors::found_null();
}

// Walks a parsed tree without changing or copying it. `next_` points at the value waiting to be
// taken, and `open_` holds a cursor for each container entered but not yet left. `next_element`
// and `next_key` set `next_`; a take, an enter or a skip clears it. The take and enter calls check
// neither that a value is waiting nor its kind, so callers peek first.
template <class A>
class DomSource final : public Source {
 public:
  using Node = typename A::Node;
  explicit DomSource(const Node& root) : next_(&root) {}

  Road road() const override { return A::road; }

  Result<Kind> peek() override {
    // Nothing is waiting, for instance after the root has been taken; this is reported like text
    // that ends where a value should start.
    if (!next_) return std::unexpected(errors::syntax(Syntax::eof_value));
    return A::kind(*next_);
  }
  Result<void> take_null() override {
    next_ = nullptr;
    return {};
  }
  Result<bool> take_bool() override { return A::boolean(*take()); }
  Result<Number> take_number() override { return A::number(*take()); }
  Result<std::string> take_string() override { return A::string(*take()); }

  Result<void> enter_array() override { return enter(); }
  Result<bool> next_element() override {
    auto& top = open_.back();
    if (top.next == A::end(*top.node)) return false;
    // The cursor moves on as soon as the element is offered, so `taken` counts elements handed
    // out, whether or not the caller then reads them.
    next_ = &A::element(top.next);
    ++top.next;
    ++top.taken;
    return true;
  }
  Result<void> leave_array() override {
    auto& top = open_.back();
    // On this error the array stays open, as the pop comes only after the check.
    if (top.next != A::end(*top.node)) return std::unexpected(A::surplus(A::size(*top.node), top.taken));
    open_.pop_back();
    return {};
  }
  Result<void> enter_object() override { return enter(); }
  Result<std::optional<std::string>> next_key() override {
    auto& top = open_.back();
    if (top.next == A::end(*top.node)) return std::nullopt;
    // The value is made ready together with its key. If the caller asks for the next key without
    // taking it, the pointer is simply replaced and the value is passed over.
    next_ = &A::member(top.next);
    std::optional<std::string> key(A::key(top.next));
    ++top.next;
    return key;
  }
  Result<void> leave_object() override {
    // Unlike `leave_array`, this does not check for members left over.
    open_.pop_back();
    return {};
  }

  Result<void> skip() override {
    // The subtree is already parsed, so there is no grammar to check and dropping the pointer
    // skips all of it.
    next_ = nullptr;
    return {};
  }
  Result<nlohmann::json> take_value() override {
    if constexpr (std::is_same_v<Node, nlohmann::json>)
      return *take();
    else
      return to_generic(*take());
  }
  Result<Content> take_content() override {
    if constexpr (std::is_same_v<Node, Content>)
      return *take();
    else
      return to_content(*take());
  }
  Result<std::string> take_raw() override {
    // There is no source text to copy from, so the node is written out again: in nlohmann's key
    // order on the value road, in the buffered order with repeats on the other.
    std::string out;
    Writer w(out);
    if constexpr (std::is_same_v<Node, nlohmann::json>)
      w.value(*take());
    else
      w.content(*take());
    return out;
  }
  Error invalid_type(std::string_view expected) override {
    // The value is taken here, so after the error it is no longer waiting.
    return errors::invalid_type(describe_node<A>(*take()), expected);
  }
  Error place(Error e) override { return e; }

 private:
  struct Open {
    // `node` is kept beside the cursor because the end and the size are asked of it again on each
    // step.
    const Node* node;
    typename A::Iter next;
    std::size_t taken = 0;
  };
  // Hands over the waiting node and clears `next_`, so that one value cannot be read twice. The
  // pointer stays valid because the tree belongs to the caller.
  const Node* take() {
    auto n = next_;
    next_ = nullptr;
    return n;
  }
  // Parsed values from our parser are never deeper than the limit; one built by hand might be,
  // and record readers recurse, so the limit holds here too.
  Result<void> enter() {
    // With 127 containers open, entering one more fails. The check stands before `take`, so a
    // refused container is still the waiting value.
    if (open_.size() >= static_cast<std::size_t>(max_depth))
      return std::unexpected(errors::syntax(Syntax::recursion_limit));
    auto n = take();
    open_.push_back({n, A::begin(*n), 0});
    return {};
  }

  const Node* next_;
  std::vector<Open> open_;
};

}  // namespace

std::unique_ptr<Source> value_source(const nlohmann::json& node) {
  return std::make_unique<DomSource<JsonAdapter>>(node);
}

std::unique_ptr<Source> content_source(const Content& node) {
  return std::make_unique<DomSource<ContentAdapter>>(node);
}

// Both conversions go through a stack rather than recursion, like the parser.
nlohmann::json to_generic(const Content& root) {
  nlohmann::json out;
  struct Job {
    const Content* from;
    nlohmann::json* to;
  };
  std::vector<Job> jobs{{&root, &out}};
  while (!jobs.empty()) {
    // The job is copied out before the pop; a reference into `jobs` would dangle after it.
    auto [from, to] = jobs.back();
    jobs.pop_back();
    switch (from->kind) {
      case Kind::null:
        *to = nullptr;
        break;
      case Kind::boolean:
        *to = from->boolean;
        break;
      case Kind::number:
        if (from->number.type == Number::Type::unsigned_)
          *to = from->number.u;
        else if (from->number.type == Number::Type::negative)
          *to = from->number.i;
        else
          *to = from->number.f;
        break;
      case Kind::string:
        *to = from->string;
        break;
      case Kind::array:
        *to = nlohmann::json::array();
        // All slots are created before any address is taken, because a growing array may move its
        // elements and leave queued pointers dangling. Jobs run last element first, but each
        // writes through its own pointer, so the array order is kept.
        for (std::size_t i = 0; i < from->items.size(); ++i) to->push_back(nullptr);
        for (std::size_t i = 0; i < from->items.size(); ++i) jobs.push_back({&from->items[i], &(*to)[i]});
        break;
      case Kind::object:
        *to = nlohmann::json::object();
        // The last of a repeated key wins: later members overwrite earlier ones.
        for (const auto& m : from->members) (*to)[m.first] = nullptr;
        for (const auto& m : from->members) jobs.push_back({&m.second, &(*to)[m.first]});
        break;
    }
  }
  return out;
}

// Each job fills one `Content` node and queues its children. Fields that do not belong to the
// node's kind keep their defaults, which matters because `Content` is compared field by field.
Content to_content(const nlohmann::json& root) {
  Content out;
  struct Job {
    const nlohmann::json* from;
    Content* to;
  };
  std::vector<Job> jobs{{&root, &out}};
  while (!jobs.empty()) {
    auto [from, to] = jobs.back();
    jobs.pop_back();
    to->kind = JsonAdapter::kind(*from);
    switch (to->kind) {
      case Kind::null:
        break;
      case Kind::boolean:
        to->boolean = from->get<bool>();
        break;
      case Kind::number:
        to->number = JsonAdapter::number(*from);
        break;
      case Kind::string:
        to->string = from->get_ref<const std::string&>();
        break;
      case Kind::array:
        // Sized once up front, so the addresses queued on the next line stay valid.
        to->items.resize(from->size());
        for (std::size_t i = 0; i < from->size(); ++i) jobs.push_back({&(*from)[i], &to->items[i]});
        break;
      case Kind::object:
        to->members.reserve(from->size());
        for (auto it = from->cbegin(); it != from->cend(); ++it)
          to->members.emplace_back(it.key(), Content{});
        {
          // A second pass over the same unchanged object meets the members in the same order, so
          // index `i` matches the entry added for that key. Queueing addresses only now means that
          // no later `emplace_back` can move them.
          std::size_t i = 0;
          for (auto it = from->cbegin(); it != from->cend(); ++it, ++i)
            jobs.push_back({&*it, &to->members[i].second});
        }
        break;
    }
  }
  return out;
}

}  // namespace jsonrec
