// Takes one whole value from a source without recursion, feeding a builder.
#pragma once

#include <string>
#include <vector>

#include "jsonrec/generic.hpp"
#include "jsonrec/source.hpp"

namespace jsonrec::detail {

// Builder interface (static): null(), boolean(b), number(n), string(s), begin(kind), key(k), end().
template <class Builder, class Enter>
[[nodiscard]] Result<void> walk(Source& s, Builder& b, Enter enter) {
  // Kinds of the containers still open, innermost last. Nesting grows this vector and not the call
  // stack.
  std::vector<Kind> open;
  for (;;) {
    // One value.
    auto k = s.peek();
    if (!k) return std::unexpected(std::move(k.error()));
    switch (*k) {
      case Kind::null: {
        if (auto r = s.take_null(); !r) return r;
        b.null();
        break;
      }
      case Kind::boolean: {
        auto v = s.take_bool();
        if (!v) return std::unexpected(std::move(v.error()));
        b.boolean(*v);
        break;
      }
      case Kind::number: {
        auto v = s.take_number();
        if (!v) return std::unexpected(std::move(v.error()));
        b.number(*v);
        break;
      }
      case Kind::string: {
        auto v = s.take_string();
        if (!v) return std::unexpected(std::move(v.error()));
        b.string(std::move(*v));
        break;
      }
      case Kind::array:
      case Kind::object: {
        // walk calls leave_array and leave_object but no enter function, so entering the container
        // is left to this callback. It runs before begin, so a refusal, for instance over depth,
        // reaches the caller without the builder having opened anything.
        if (auto r = enter(*k); !r) return r;
        b.begin(*k);
        open.push_back(*k);
        break;
      }
    }
    // Close what is finished and stop at the next value.
    for (;;) {
      // With nothing open the root is complete, which for a scalar root is right after its first
      // value. Input after the root is not looked at.
      if (open.empty()) return {};
      if (open.back() == Kind::array) {
        auto more = s.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (*more) break;
        if (auto r = s.leave_array(); !r) return r;
      } else {
        auto key = s.next_key();
        if (!key) return std::unexpected(std::move(key.error()));
        if (*key) {
          b.key(std::move(**key));
          break;
        }
        if (auto r = s.leave_object(); !r) return r;
      }
      // The loop then goes on with the parent, so several containers can close in a row: [1,[2]]
      // gives begin, number, begin, number, end, end.
      b.end();
      open.pop_back();
    }
  }
}

struct SkipBuilder {
  bool root = true;  // nothing is built
  void null() {}
  void boolean(bool) {}
  void number(const Number&) {}
  void string(std::string&&) {}
  void begin(Kind) {}
  void key(std::string&&) {}
  void end() {}
};

// Fills a generic value: objects keep the last of a repeated key.
struct JsonBuilder {
  nlohmann::json root;
  // Pointers into the tree under root. They hold because a parent gains no new child while one of
  // its children is on the stack, so the array cannot reallocate under an open element.
  std::vector<nlohmann::json*> stack;
  std::string pending_key;

  nlohmann::json& slot() {
    if (stack.empty()) return root;
    auto& parent = *stack.back();
    if (parent.is_array()) {
      parent.push_back(nullptr);
      return parent.back();
    }
    // Creates the member or returns the existing one, which is how a later repeat overwrites:
    // {"a":1,"a":[2]} ends with a as [2].
    return parent[pending_key];
  }
  void null() { slot() = nullptr; }
  void boolean(bool v) { slot() = v; }
  void number(const Number& n) {
    switch (n.type) {
      case Number::Type::unsigned_:
        slot() = n.u;
        break;
      case Number::Type::negative:
        slot() = n.i;
        break;
      case Number::Type::floating:
        slot() = n.f;
        break;
    }
  }
  void string(std::string&& v) { slot() = std::move(v); }
  void begin(Kind k) {
    // slot is called once and its reference kept, since a second call on an array would add
    // another element.
    auto& s = slot();
    s = k == Kind::array ? nlohmann::json::array() : nlohmann::json::object();
    stack.push_back(&s);
  }
  void key(std::string&& k) { pending_key = std::move(k); }
  void end() { stack.pop_back(); }
};

// Fills buffered content: order and repeats kept.
struct ContentBuilder {
  Content root;
  std::vector<Content*> stack;
  std::string pending_key;

  Content& slot() {
    if (stack.empty()) return root;
    auto& parent = *stack.back();
    if (parent.kind == Kind::array) return parent.items.emplace_back();
    // Moves the key out and appends a new member each time, so {"a":1,"a":2} becomes two members.
    // Call slot just once per value: a second call would add a member whose key has been moved
    // from.
    return parent.members.emplace_back(std::move(pending_key), Content{}).second;
  }
  void null() { slot().kind = Kind::null; }
  void boolean(bool v) {
    auto& s = slot();
    s.kind = Kind::boolean;
    s.boolean = v;
  }
  void number(const Number& n) {
    auto& s = slot();
    s.kind = Kind::number;
    s.number = n;
  }
  void string(std::string&& v) {
    auto& s = slot();
    s.kind = Kind::string;
    s.string = std::move(v);
  }
  void begin(Kind k) {
    // The kind must be set before the next slot call, which reads it to choose between items and
    // members.
    auto& s = slot();
    s.kind = k;
    stack.push_back(&s);
  }
  void key(std::string&& k) { pending_key = std::move(k); }
  void end() { stack.pop_back(); }
};

}  // namespace jsonrec::detail
