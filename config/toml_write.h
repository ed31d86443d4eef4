#pragma once

// The canonical TOML writer of config.toml: a document of tables in insertion order, printed
// with fixed forms for keys, strings, integers and arrays.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dovek_config::toml_write {

// A value that cannot be written; its message is shown unchanged.
struct WriteFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The shortest form of the TOML forms that can hold `s` (basic, literal, multi-line basic,
// multi-line literal, escaped basic).
std::string string_value(std::string_view s);
// Bare when made of [A-Za-z0-9_-] only, else quoted.
std::string key(std::string_view k);
// Fails above the largest TOML integer.
std::string integer(uint64_t n);
inline std::string boolean(bool b) { return b ? "true" : "false"; }
// [], ["a"], or one element per line indented by four spaces, each followed by a comma.
std::string string_array(const std::vector<std::string>& items);

struct Table {
  struct Named;
  std::vector<std::pair<std::string, std::string>> values;  // key, rendered value
  std::vector<Named> tables;

  void value(std::string_view k, std::string rendered) { values.emplace_back(std::string(k), std::move(rendered)); }
  Table& table(std::string_view k);
};

// A sub-table with its key. Not a std::pair: clang cannot check a pair's conditionally explicit
// constructors for the type that holds a vector of such pairs.
struct Table::Named {
  std::string key;
  Table table;
};

inline Table& Table::table(std::string_view k) {
  tables.push_back(Named{.key = std::string(k), .table = {}});
  return tables.back().table;
}

// The root's values, then every table depth first; tables holding only sub-tables get no
// header of their own.
std::string print(const Table& root);

// The table of a JSON object written by a record's description, members in their order: objects
// become tables, arrays of strings arrays, strings, booleans and integers values; nulls are left
// out. What TOML cannot hold (other arrays, fractions, integers past its range) fails.
Table from_json(std::string_view object_text);

}  // namespace dovek_config::toml_write
