#pragma once

// Test helpers for records: the reader's error text of a document, "" when it reads.

#include <stdexcept>
#include <string>
#include <string_view>

#include "formats/record.h"

namespace dovek_formats::record_testing {

template <class T>
std::string read_error(std::string_view text) {
  auto r = dovek_formats::from_json<T>(text);
  return r ? std::string() : r.error().to_string();
}

template <class T>
std::string value_error(std::string_view text) {
  auto v = dovek_formats::json::parse(text);
  if (!v) return "unparsable test value";
  auto r = dovek_formats::from_value<T>(*v);
  return r ? std::string() : r.error().to_string();
}

template <class T>
T read_ok(std::string_view text) {
  auto r = dovek_formats::from_json<T>(text);
  if (!r) throw std::runtime_error(r.error().to_string());
  return *r;
}

}  // namespace dovek_formats::record_testing
