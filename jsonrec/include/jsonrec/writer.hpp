// Compact JSON writer: no white space; strings escape only '"', '\' and bytes below 0x20.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "jsonrec/generic.hpp"
#include "jsonrec/value.hpp"

namespace jsonrec {

// Where written text goes. A sink only appends; it may keep its bytes anywhere (a plain string,
// a buffer that zeroes what it frees).
class Sink {
 public:
  virtual void append(std::string_view bytes) = 0;
  void append(char c) { append(std::string_view(&c, 1)); }

 protected:
  ~Sink() = default;
};

// Appends to a std::string.
class StringSink final : public Sink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  using Sink::append;
  void append(std::string_view bytes) override { out_.append(bytes); }

 private:
  std::string& out_;
};

// What a write is for. Stored records (the saved state, a bundle) put back the values kept from
// lenient fields that did not read; every other write (replies, payloads for peers) leaves them
// out.
enum class Form : std::uint8_t { plain, stored };

// Appends JSON text to a sink, placing the commas itself. Keys and values must alternate inside
// objects; the caller keeps the structure balanced.
class Writer {
 public:
  explicit Writer(std::string& out, Form form = Form::plain) : string_(out), sink_(&string_), form_(form) {}
  explicit Writer(Sink& sink, Form form = Form::plain) : string_(scratch_), sink_(&sink), form_(form) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Form form() const { return form_; }

  void null();
  void boolean(bool v);
  void unsigned_(std::uint64_t v);
  void signed_(std::int64_t v);
  void floating(double v);  // non-finite values are written as null
  void number(const Number& v);
  void string(std::string_view v);
  void begin_array();
  void end_array();
  void begin_object();
  void key(std::string_view k);
  void end_object();

  // JSON text that is already well-formed (as `Source::take_raw` gives it), placed as it is.
  void raw(std::string_view json);

  // A generic value (object members in nlohmann's key order, which is ascending byte order).
  void value(const nlohmann::json& v);
  // Buffered content as it was read, member order and repeats included.
  void content(const Content& v);

 private:
  void before_value();
  std::string scratch_;  // unused: the string of a writer built over a sink
  StringSink string_;
  Sink* sink_;
  Form form_;
  std::vector<bool> first_;  // one flag per open container: nothing written in it yet
  bool after_key_ = false;
};

// Writes `v` as a JSON string with the escaping above.
void write_escaped(Sink& out, std::string_view v);
void write_escaped(std::string& out, std::string_view v);

// The compact text of a generic value.
std::string dump(const nlohmann::json& v);

}  // namespace jsonrec
