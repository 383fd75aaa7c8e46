/*
 * Turns calls, or whole value trees, into compact JSON text appended to a sink. Commas are settled
 * in before_value from two pieces of state: first_, with one flag per open container, and
 * after_key_, set between a key and its value. Trees are written through the same public calls, so
 * they follow the same comma, escaping and number rules. The caller must pair each begin with its
 * end and give a key before each object value, as neither is checked here.
 */
#include "jsonrec/writer.hpp"

#include <charconv>
#include <cmath>

#include "jsonrec/error.hpp"
#include "jsonrec/utf8.hpp"

namespace jsonrec {

void write_escaped(Sink& out, std::string_view v) {
  static constexpr char hex[] = "0123456789abcdef";
  // What the reader refuses is never written: a byte that begins no well-formed sequence becomes
  // U+FFFD, so one such string cannot make the whole text unreadable.
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  out.append('"');
  std::size_t plain = 0;  // start of the run of bytes written as they are
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto c = static_cast<unsigned char>(v[i]);
    if (c >= 0x80) {
      // next moves its position argument, so it gets a copy and i stays on the lead byte if
      // decoding fails.
      std::size_t at = i;
      if (utf8::next(v, at)) {
        // Lands on the last byte of the sequence, because the loop adds one. plain is untouched,
        // so the sequence stays in the current run.
        i = at - 1;
        continue;
      }
      // Only one byte is replaced and the scan resumes at the next. E2 82 41 becomes two
      // replacement characters followed by A.
      out.append(v.substr(plain, i - plain));
      out.append(kReplacement);
      plain = i + 1;
      continue;
    }
    // Everything else in ASCII is written as it is, including the slash and 0x7F.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(v.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '"':
        out.append(std::string_view("\\\""));
        break;
      case '\\':
        out.append(std::string_view("\\\\"));
        break;
      case '\b':
        out.append(std::string_view("\\b"));
        break;
      case '\t':
        out.append(std::string_view("\\t"));
        break;
      case '\n':
        out.append(std::string_view("\\n"));
        break;
      case '\f':
        out.append(std::string_view("\\f"));
        break;
      case '\r':
        out.append(std::string_view("\\r"));
        break;
      default:
        // Only bytes below 0x20 get here, so the first two hex digits are 00. For 0x1F the last
        // two are 1 and f.
        out.append(std::string_view("\\u00"));
        out.append(hex[c >> 4]);
        out.append(hex[c & 0xf]);
    }
  }
  // Writes the run after the last escape, or the whole string when nothing needed escaping.
  out.append(v.substr(plain));
  out.append('"');
}

void write_escaped(std::string& out, std::string_view v) {
  StringSink sink(out);
  write_escaped(sink, v);
}

void Writer::before_value() {
  // The comma was settled when the key was written, so its value adds none. For {"a":1,"b":2} the
  // single comma comes from the call made by key b.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // At the top level there is no flag and no comma, so one writer should be given a single root
  // value.
  if (!first_.empty()) {
    if (!first_.back()) sink_->append(',');
    first_.back() = false;
  }
}

void Writer::null() {
  before_value();
  sink_->append(std::string_view("null"));
}

void Writer::boolean(bool v) {
  before_value();
  sink_->append(v ? std::string_view("true") : std::string_view("false"));
}

void Writer::unsigned_(std::uint64_t v) {
  before_value();
  // Enough for the 20 digits of the largest value, so to_chars cannot run out of room. It adds no
  // terminating zero, hence the length taken from r.ptr.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  sink_->append(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

void Writer::signed_(std::int64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  sink_->append(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

void Writer::floating(double v) {
  // JSON has no form for infinity or NaN. This comes before before_value because null calls it
  // too, and a second call could write a stray comma.
  if (!std::isfinite(v)) return null();
  before_value();
  sink_->append(std::string_view(format_double(v)));
}

void Writer::number(const Number& v) {
  switch (v.type) {
    case Number::Type::unsigned_:
      return unsigned_(v.u);
    case Number::Type::negative:
      return signed_(v.i);
    case Number::Type::floating:
      return floating(v.f);
  }
}

void Writer::string(std::string_view v) {
  before_value();
  write_escaped(*sink_, v);
}

// The text is copied unchecked, so it must be exactly one complete JSON value.
void Writer::raw(std::string_view json) {
  before_value();
  sink_->append(json);
}

void Writer::begin_array() {
  before_value();
  sink_->append('[');
  // Pushed after before_value, so the comma before the bracket is decided by the parent's flag and
  // not by this new one.
  first_.push_back(true);
}

void Writer::end_array() {
  sink_->append(']');
  if (!first_.empty()) first_.pop_back();
}

void Writer::begin_object() {
  before_value();
  sink_->append('{');
  first_.push_back(true);
}

void Writer::key(std::string_view k) {
  before_value();
  write_escaped(*sink_, k);
  sink_->append(':');
  after_key_ = true;
}

void Writer::end_object() {
  sink_->append('}');
  if (!first_.empty()) first_.pop_back();
}

// Generic values and content are written without recursion: a stack of open containers, each
// with the position of its next child.
void Writer::value(const nlohmann::json& root) {
  struct Open {
    // Points into the caller's tree, which must not change while it is being written.
    const nlohmann::json* node;
    nlohmann::json::const_iterator next;
  };
  std::vector<Open> stack;
  auto scalar_or_open = [&](const nlohmann::json& v) {
    switch (v.type()) {
      case nlohmann::json::value_t::object:
        begin_object();
        stack.push_back({&v, v.cbegin()});
        break;
      case nlohmann::json::value_t::array:
        begin_array();
        stack.push_back({&v, v.cbegin()});
        break;
      case nlohmann::json::value_t::string:
        string(v.get_ref<const std::string&>());
        break;
      case nlohmann::json::value_t::boolean:
        boolean(v.get<bool>());
        break;
      case nlohmann::json::value_t::number_unsigned:
        unsigned_(v.get<std::uint64_t>());
        break;
      case nlohmann::json::value_t::number_integer:
        signed_(v.get<std::int64_t>());
        break;
      case nlohmann::json::value_t::number_float:
        floating(v.get<double>());
        break;
      // Null lands here, and so do the library's binary and discarded values, which are written as
      // null.
      default:
        null();
    }
  };
  scalar_or_open(root);
  while (!stack.empty()) {
    auto& top = stack.back();
    if (top.next == top.node->cend()) {
      if (top.node->is_object())
        end_object();
      else
        end_array();
      stack.pop_back();
      continue;
    }
    // Advance before the child is written: opening a container pushes onto the stack, which may
    // reallocate and leave top dangling.
    auto it = top.next++;
    if (top.node->is_object()) key(it.key());
    scalar_or_open(*it);
  }
}

void Writer::content(const Content& root) {
  struct Open {
    const Content* node;
    // An index into members or items, depending on the node's kind.
    std::size_t next;
  };
  std::vector<Open> stack;
  auto scalar_or_open = [&](const Content& v) {
    switch (v.kind) {
      case Kind::object:
        begin_object();
        stack.push_back({&v, 0});
        break;
      case Kind::array:
        begin_array();
        stack.push_back({&v, 0});
        break;
      case Kind::string:
        string(v.string);
        break;
      case Kind::boolean:
        boolean(v.boolean);
        break;
      case Kind::number:
        number(v.number);
        break;
      case Kind::null:
        null();
        break;
    }
  };
  scalar_or_open(root);
  while (!stack.empty()) {
    auto& top = stack.back();
    bool obj = top.node->kind == Kind::object;
    std::size_t size = obj ? top.node->members.size() : top.node->items.size();
    if (top.next == size) {
      if (obj)
        end_object();
      else
        end_array();
      stack.pop_back();
      continue;
    }
    std::size_t i = top.next++;
    if (obj) {
      // Members are written in stored order, and a repeated key is written each time it occurs.
      key(top.node->members[i].first);
      scalar_or_open(top.node->members[i].second);
    } else {
      scalar_or_open(top.node->items[i]);
    }
  }
}

std::string dump(const nlohmann::json& v) {
  std::string out;
  // Going through Writer means broken UTF-8 comes out as U+FFFD, where the library's own dump
  // throws by default.
  Writer(out).value(v);
  return out;
}

}  // namespace jsonrec
