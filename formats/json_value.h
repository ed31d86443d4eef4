#pragma once

// The one JSON value type of the program: free values (tool arguments, schemas, results).
// Numbers keep the kind they were parsed as; objects are ordered by key bytes and a repeated
// key keeps its last value.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "formats/errors.h"

namespace dovek_formats::json {

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;

enum class Type : uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  // Signed integers are held like parsed ones: non-negative as unsigned. Out of line: choosing
  // the alternative assigns the variant, which would instantiate its visits in every user.
  Value(int n) : Value(static_cast<long long>(n)) {}
  Value(long n) : Value(static_cast<long long>(n)) {}
  Value(long long n);
  Value(unsigned n) : v_(static_cast<uint64_t>(n)) {}
  Value(unsigned long n) : v_(static_cast<uint64_t>(n)) {}
  Value(unsigned long long n) : v_(static_cast<uint64_t>(n)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}
  // Copies, moves, destruction and comparison visit every alternative, recursively: compiled
  // once in json_value.cpp instead of in every source that handles values.
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  // Non-negative signed integers are held as unsigned, as a parser would give them.
  static Value integer(int64_t n) { return Value(static_cast<long long>(n)); }

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::Null; }
  bool is_bool() const { return type() == Type::Bool; }
  bool is_string() const { return type() == Type::String; }
  bool is_array() const { return type() == Type::Array; }
  bool is_object() const { return type() == Type::Object; }
  bool is_number() const { return type() == Type::U64 || type() == Type::I64 || type() == Type::F64; }

  bool as_bool() const { return std::get<bool>(v_); }
  uint64_t as_u64() const { return std::get<uint64_t>(v_); }
  int64_t as_i64() const { return std::get<int64_t>(v_); }
  double as_f64() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Object member lookup; nullptr when this is not an object or has no such key.
  const Value* find(std::string_view key) const;

  // Compact text: keys in ascending byte order, shortest round-trip floats, null for non-finite.
  std::string dump() const;
  // The indented form (two spaces, "key": value).
  std::string dump_pretty() const;

  friend bool operator==(const Value&, const Value&);

 private:
  std::variant<std::nullptr_t, bool, uint64_t, int64_t, double, std::string, Array, Object> v_;
};

// Parses text into a free value, without the typed record machinery.
[[nodiscard]] std::expected<Value, ReadError> parse(std::string_view text);

}  // namespace dovek_formats::json
