#pragma once

// JSON schemas of described records, for the tools that show the model what arguments they take:
//
//   json::Value schema = dovek_formats::json_schema<ShellArgs>();
//
// The schema follows the record's description: a field's type from its member, "required" from
// the fields that reading requires (or FieldSchema::required), the default of a def() field from
// the record's default value, and the rest from the field's FieldSchema (formats/field_schema.h).
// Every object is closed ("additionalProperties": false). The walk is compiled once, in
// json_schema.cpp; each record adds only a small table naming its fields' types.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "formats/field_schema.h"
#include "formats/json_value.h"
#include "formats/record.h"

namespace dovek_formats {

struct SchemaRecord;

// The JSON type a member is written as.
struct SchemaType {
  enum class Kind : uint8_t { Any, Boolean, Integer, Number, String, Array, Object };
  Kind kind = Kind::Any;
  std::span<const std::string_view> names{};  // a described enumeration's names
  const SchemaType* (*items)() = nullptr;     // Array: the element type
  const SchemaRecord& (*record)() = nullptr;  // Object: the record
};

struct SchemaField {
  const FieldOps* ops;       // the record table's entry, for the key, flags and default
  const FieldSchema* notes;  // the description's own entry
  const SchemaType* (*type)();
};

struct SchemaRecord {
  const RecordTable* table;
  std::span<const SchemaField> fields;
};

// The schema of a record's object.
json::Value record_schema(const SchemaRecord& r);

namespace detail {
template <class M>
struct is_optional : std::false_type {};
template <class M>
struct is_optional<std::optional<M>> : std::true_type {};
}  // namespace detail

template <DescribedRecord T>
const SchemaRecord& schema_record();

template <class M>
const SchemaType* schema_type() {
  using K = SchemaType::Kind;
  if constexpr (detail::is_optional<M>::value) {
    return schema_type<typename M::value_type>();
  } else if constexpr (detail::is_vector<M>::value) {
    static constexpr SchemaType t{.kind = K::Array, .items = &schema_type<typename M::value_type>};
    return &t;
  } else if constexpr (std::is_same_v<M, bool>) {
    static constexpr SchemaType t{.kind = K::Boolean};
    return &t;
  } else if constexpr (std::is_integral_v<M>) {
    static constexpr SchemaType t{.kind = K::Integer};
    return &t;
  } else if constexpr (std::is_floating_point_v<M>) {
    static constexpr SchemaType t{.kind = K::Number};
    return &t;
  } else if constexpr (DescribedEnum<M>) {
    static constexpr auto d = describe(tag<M>);
    static constexpr SchemaType t{.kind = K::String, .names = d.names};
    return &t;
  } else if constexpr (std::is_enum_v<M> || std::is_same_v<M, std::string> ||
                       std::is_same_v<M, std::filesystem::path>) {
    static constexpr SchemaType t{.kind = K::String};
    return &t;
  } else if constexpr (DescribedRecord<M>) {
    static constexpr SchemaType t{.kind = K::Object, .record = &schema_record<M>};
    return &t;
  } else {
    static constexpr SchemaType t{};
    return &t;
  }
}

namespace detail {
inline constexpr FieldSchema kNoFieldSchema{};
template <class F>
constexpr const FieldSchema& field_notes(const F& f) {
  if constexpr (std::is_same_v<std::remove_cvref_t<decltype(f.schema)>, FieldSchema>) return f.schema;
  else return kNoFieldSchema;
}
}  // namespace detail

template <DescribedRecord T>
const SchemaRecord& schema_record() {
  static constexpr const auto& d = record_description<T>;
  static const auto fields = std::apply(
      [](const auto&... f) {
        const FieldOps* ops = record_table<T>().fields;
        return std::array<SchemaField, sizeof...(f)>{SchemaField{
            ops++, &detail::field_notes(f), &schema_type<typename std::decay_t<decltype(f)>::member_type>}...};
      },
      d.fields);
  static const SchemaRecord r{&record_table<T>(), fields};
  return r;
}

template <DescribedRecord T>
json::Value json_schema() {
  return record_schema(schema_record<T>());
}

// The schema notes of one field, for code that applies the bounds the schema states.
template <DescribedRecord T>
constexpr FieldSchema field_schema(std::string_view key) {
  constexpr const auto& d = record_description<T>;
  FieldSchema out{};
  bool found = false;
  std::apply(
      [&](const auto&... f) { (void)((f.key == key ? (out = detail::field_notes(f), found = true) : false) || ...); },
      d.fields);
  if (!found) throw std::string_view("no field of that key in the record");
  return out;
}

}  // namespace dovek_formats
