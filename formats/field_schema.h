#pragma once

// What a field of a record tells the model about itself in a JSON schema, beside what the
// record's description already says (the key, the type, whether it may be left out, the default):
//
//   opt("yield_time_ms", &A::yield_time_ms).with({.description = "...", .fallback = 10000,
//                                                  .minimum = 250, .maximum = 30000})
//
// The schema itself is built by formats/json_schema.h; code that applies the same bounds reads
// them back from the description with `field_schema<T>(key)`, so each number is stated once.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace dovek_formats {

struct FieldSchema {
  std::string_view description{};
  // The names a string may take (for enumerations with their own codec).
  std::span<const std::string_view> one_of{};
  // The value an absent optional stands for, shown as the default.
  std::optional<int64_t> fallback{};
  std::optional<int64_t> minimum{};
  std::optional<int64_t> exclusive_minimum{};
  std::optional<int64_t> maximum{};
  std::optional<uint32_t> min_length{};
  std::optional<uint32_t> max_length{};
  std::optional<uint32_t> min_items{};
  std::optional<uint32_t> max_items{};
  std::string_view pattern{};
  // What the elements of an array say of themselves.
  const FieldSchema* items = nullptr;
  // For an array of records: the descriptions that this use gives fields of the record, in place
  // of the record's own (one record shown in several places, explained differently in some).
  std::span<const std::pair<std::string_view, std::string_view>> item_descriptions{};
  // The type admits null; an enumeration then lists null too, last or first.
  bool nullable = false;
  bool null_first = false;
  // Listed as required even though reading lets it be left out (fields that reading requires
  // always are).
  bool required = false;
  // The default of a def() field is shown unless this is set (arrays never show theirs).
  bool hide_default = false;
  // Left out of the schema: a field that the program sets and the model is not asked for.
  bool hidden = false;
};

}  // namespace dovek_formats
