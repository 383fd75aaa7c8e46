/*
 * Reads and writes records through a RecordPlan, whose fields carry a byte offset, a key, rules
 * and type-erased operations, so the same code serves different record types. Reading picks the
 * object or array form and sends each value through read_field, where a field that is not strict
 * may fail without failing the record. Such a miss can be told to an observer and its JSON kept in
 * the record's Misses, which a write in the stored form puts back. Notes gather in a per-thread
 * list until the outermost MissScope succeeds and passes them on.
 */
#include "jsonrec/record.hpp"

#include <memory>
#include <string>
#include <vector>

namespace jsonrec::detail {
namespace {

// The names are copies, because the observer may be called after the views given to note_miss have
// gone.
struct NotedMiss {
  MissObserver observer;
  std::string record, key;
};
thread_local int miss_read_depth = 0;
thread_local std::vector<NotedMiss> noted_misses;

}  // namespace

// The mark is the list's length on entry, so a failed scope drops only what was noted inside it.
MissScope::MissScope() : mark_(noted_misses.size()) {
  ++miss_read_depth;
}
MissScope::~MissScope() {
  if (!ok_) drop_misses(mark_);
  // The depth goes down on each path. An inner scope leaves its notes in the list, since the outer
  // read may still fail and drop them.
  if (--miss_read_depth > 0 || noted_misses.empty()) return;
  // Taken out first: an observer may read records of its own.
  std::vector<NotedMiss> told = std::move(noted_misses);
  noted_misses.clear();
  for (const auto& n : told) n.observer(n.record, n.key);
}
std::size_t miss_mark() {
  return noted_misses.size();
}
void drop_misses(std::size_t mark) {
  // This may only shrink the list; without the test, a mark past the end would add blank entries.
  if (mark < noted_misses.size()) noted_misses.resize(mark);
}
void note_miss(MissObserver observer, std::string_view record, std::string_view key) {
  // Outside a read there is no scope to pass the note on later, so the observer is told at once.
  if (miss_read_depth == 0) {
    observer(record, key);
    return;
  }
  noted_misses.push_back({observer, std::string(record), std::string(key)});
}

namespace {

const void* member_of(const void* record, const FieldPlan& f) {
  return static_cast<const char*>(record) + f.offset;
}
void* member_of(void* record, const FieldPlan& f) {
  return static_cast<char*>(record) + f.offset;
}

// The offset must be a real one: kept_value and read_field compare it with no_offset before they
// call this.
const Misses& misses_of(const RecordPlan& plan, const void* record) {
  return *static_cast<const Misses*>(
      static_cast<const void*>(static_cast<const char*>(record) + plan.misses));
}
Misses& misses_of(const RecordPlan& plan, void* record) {
  return *static_cast<Misses*>(static_cast<void*>(static_cast<char*>(record) + plan.misses));
}

// Whether the member of `f` still holds the record's default.
bool holds_default(const RecordPlan& plan, const FieldPlan& f, const void* v) {
  // A type without an equal operation never counts as default, so its field is not left out under
  // when_default and no kept value replaces it.
  return f.ops->equal && f.ops->equal(member_of(v, f), member_of(plan.defaults, f));
}

bool omitted(const RecordPlan& plan, const FieldPlan& f, const void* v) {
  switch (f.omit) {
    case Omit::never:
      return false;
    case Omit::when_absent:
      // vacant is called here without a null test, so the operations of an optional field must
      // supply it.
      return f.optional && f.ops->vacant(member_of(v, f));
    case Omit::when_empty:
      return !f.optional && f.ops->vacant && f.ops->vacant(member_of(v, f));
    case Omit::when_default:
      return holds_default(plan, f, v);
  }
  return false;
}

// The value kept under `key`, in the stored form only.
const nlohmann::json* kept_value(const RecordPlan& plan, Form form, const void* v, std::string_view key) {
  if (plan.misses == no_offset || form != Form::stored) return nullptr;
  const Misses& kept = misses_of(plan, v);
  if (kept.empty()) return nullptr;
  auto it = kept.find(std::string(key));
  return it == kept.end() ? nullptr : &it->second;
}

// The kept value that a stored write puts in place of field `f`, while its member still holds
// its default.
const nlohmann::json* kept_for(const RecordPlan& plan, Form form, const void* v, const FieldPlan& f) {
  if (f.mode != Mode::lenient || !holds_default(plan, f, v)) return nullptr;
  return kept_value(plan, form, v, f.key);
}

bool all_default(const RecordPlan& plan, const void* v) {
  for (const FieldPlan& f : plan.fields)
    if (!holds_default(plan, f, v)) return false;
  return true;
}

// Reads one field's value into its member by the field's mode.
Result<void> read_field(const RecordPlan& plan, Source& s, const FieldPlan& f, void* out) {
  void* member = member_of(out, f);
  if (f.mode == Mode::strict) return f.ops->read(s, member);
  // Taking the whole value first separates two failures: malformed JSON still fails the record,
  // while a value that does not fit costs only this field, with the source already past it.
  auto whole = s.take_value();
  if (!whole) return std::unexpected(std::move(whole.error()));
  // What the failed value noted inside itself is not a miss of this record: the field is.
  const std::size_t mark = miss_mark();
  if (f.ops->read_replacing(*value_source(*whole), member)) return {};
  // Has to come before note_miss, or it would erase the field's own miss as well. Notes can remain
  // here when a nested record succeeded before a later part of the same value failed.
  drop_misses(mark);
  if (plan.observer) note_miss(plan.observer, plan.name, f.key);
  if (plan.misses != no_offset) misses_of(plan, out).insert_or_assign(std::string(f.key), std::move(*whole));
  return {};
}

std::string expected_of(const RecordPlan& plan) {
  return record_expected(plan.name, plan.variant);
}

Result<void> read_object(const RecordPlan& plan, Source& s, void* out) {
  if (auto r = s.enter_object(); !r) return r;
  const std::size_t n = plan.fields.size();
  // Which fields were read; records rarely have more than a few dozen.
  constexpr std::size_t on_stack = 64;
  bool few[on_stack] = {};
  std::unique_ptr<bool[]> many;
  bool* seen = few;
  if (n > on_stack) {
    many = std::make_unique<bool[]>(n);
    seen = many.get();
  }
  for (;;) {
    auto key = s.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    std::size_t i = 0;
    while (i < n && plan.fields[i].key != **key) ++i;
    Result<void> r;
    if (i < n) {
      // Only known keys are checked for repeats; an unknown key that is allowed may appear again
      // and is skipped each time.
      if (seen[i]) return std::unexpected(s.place(errors::duplicate_field(plan.fields[i].key)));
      seen[i] = true;
      r = read_field(plan, s, plan.fields[i], out);
    } else if (plan.deny_unknown) {
      std::vector<std::string_view> keys;
      keys.reserve(n);
      for (const FieldPlan& f : plan.fields) keys.push_back(f.key);
      return std::unexpected(s.place(errors::unknown_field(**key, keys)));
    } else {
      r = s.skip();
    }
    if (!r) return r;
  }
  if (auto r = s.leave_object(); !r) return r;
  // Runs after the closing brace, so malformed input is reported ahead of a missing field. An
  // absent field that passes keeps what `out` already held.
  for (std::size_t i = 0; i < n; ++i) {
    const FieldPlan& f = plan.fields[i];
    if (!seen[i] && f.presence == Presence::required && !f.optional)
      return std::unexpected(s.place(errors::missing_field(f.key)));
  }
  return {};
}

Result<void> read_array(const RecordPlan& plan, Source& s, void* out) {
  if (auto r = s.enter_array(); !r) return r;
  // Matches elements to fields by position. When the input runs short, each field left must be
  // defaulted: with two required fields and [1], i is 1 and the error says invalid length 1.
  // Unlike in read_object, being optional is not enough.
  for (std::size_t i = 0; i < plan.fields.size(); ++i) {
    const FieldPlan& f = plan.fields[i];
    auto more = s.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (*more) {
      if (auto r = read_field(plan, s, f, out); !r) return r;
    } else if (f.presence != Presence::defaulted) {
      return std::unexpected(s.place(
          errors::invalid_length(i, errors::struct_length_expected(expected_of(plan), plan.fields.size()))));
    }
  }
  return s.leave_array();
}

}  // namespace

// For a variant named P this gives: struct variant P.
std::string record_expected(std::string_view name, bool variant) {
  return errors::struct_expected(variant ? std::string("variant ").append(name) : std::string(name));
}

void write_record(const RecordPlan& plan, Writer& w, const void* v) {
  // The kept value stands for the whole record only while each member still holds its default;
  // once one has changed, the members are written instead.
  if (const nlohmann::json* whole = kept_value(plan, w.form(), v, ""); whole && all_default(plan, v))
    return w.value(*whole);
  w.begin_object();
  write_record_members(plan, w, v);
  w.end_object();
}

// Writes no braces, so the caller must already have an object open in `w`.
void write_record_members(const RecordPlan& plan, Writer& w, const void* v) {
  for (const FieldPlan& f : plan.fields) {
    // Looked up before omitted(): the member still holds its default, so Omit::when_default would
    // drop the field and the kept value with it.
    if (const nlohmann::json* kept = kept_for(plan, w.form(), v, f)) {
      w.key(f.key);
      w.value(*kept);
      continue;
    }
    if (omitted(plan, f, v)) continue;
    w.key(f.key);
    f.ops->write(w, member_of(v, f));
  }
}

Result<void> read_record(const RecordPlan& plan, Source& s, void* out) {
  // Opened before the first return, so a path that fails leaves without succeed() and its misses
  // are dropped.
  MissScope scope;
  auto k = s.peek();
  if (!k) return std::unexpected(std::move(k.error()));
  Result<void> r;
  if (*k == Kind::object)
    r = read_object(plan, s, out);
  else if (*k == Kind::array && plan.array_form)
    r = read_array(plan, s, out);
  else
    return std::unexpected(s.invalid_type(expected_of(plan)));
  if (r) scope.succeed();
  return r;
}

}  // namespace jsonrec::detail
