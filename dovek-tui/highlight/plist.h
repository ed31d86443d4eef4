#pragma once

// XML property lists, as TextMate theme files are written: dictionaries, arrays, strings,
// numbers and booleans. Only what a theme file holds is read; anything else fails the file.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dovek_tui::highlight::plist {

struct Value;
using Dict = std::map<std::string, Value, std::less<>>;
using Array = std::vector<Value>;

struct Value {
  // Strings hold <string>, <integer>, <real> and <date> texts as written; booleans <true/> and
  // <false/>.
  std::variant<std::string, bool, Array, Dict> v;

  const std::string* string() const { return std::get_if<std::string>(&v); }
  const Array* array() const { return std::get_if<Array>(&v); }
  const Dict* dict() const { return std::get_if<Dict>(&v); }
  // The member `key` of a dictionary.
  const Value* get(std::string_view key) const;
};

// The document's one top value, or nothing when the text is not such a property list.
std::optional<Value> parse(std::string_view xml);

}  // namespace dovek_tui::highlight::plist
