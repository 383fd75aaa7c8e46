// Compact JSON writer: no white space; strings escape only '"', '\' and bytes below 0x20.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "jsonrec/value.hpp"

namespace jsonrec {

// Appends JSON text to a string, placing the commas itself. Keys and values must alternate
// inside objects; the caller keeps the structure balanced.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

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

  std::string& out() { return out_; }

 private:
  void before_value();
  std::string& out_;
  std::vector<bool> first_;  // one flag per open container: nothing written in it yet
  bool after_key_ = false;
};

// Writes `v` as a JSON string with the escaping above.
void write_escaped(std::string& out, std::string_view v);

// The compact text of a generic value.
std::string dump(const nlohmann::json& v);

}  // namespace jsonrec
