// Runs one JSON text through the three reading roads of a record.
#pragma once

#include <string>

#include "jsonrec/jsonrec.hpp"

namespace jsonrec_test {

struct RoadResults {
  std::string text;      // error text with its place, or the record written back
  std::string value;     // read from the generic value parsed from the same text
  std::string buffered;  // read from buffered content parsed from the same text
};

template <class T>
std::string outcome(const jsonrec::Result<T>& r) {
  return r ? "ok " + jsonrec::to_string(*r) : r.error().text();
}

template <class T>
RoadResults read_on_all_roads(const std::string& json) {
  RoadResults out;
  out.text = outcome(jsonrec::from_str<T>(json));
  auto value = jsonrec::parse_value(json);
  out.value = value ? outcome(jsonrec::from_value<T>(*value)) : value.error().text();
  auto content = jsonrec::parse_content(json);
  out.buffered = content ? outcome(jsonrec::from_content<T>(*content)) : content.error().text();
  return out;
}

}  // namespace jsonrec_test
