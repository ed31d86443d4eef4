#pragma once

// 128-bit identifiers: random version 4 ones for sessions, goals and temporary files, and the
// parsing of the usual textual forms.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace dovek_formats {

struct UuidError {
  std::string message;
};

struct Uuid {
  std::array<uint8_t, 16> bytes{};

  // Sixteen bytes from the secure random source with the version 4 and variant bits set.
  // A source that cannot give them is an error, not an abort.
  [[nodiscard]] static std::expected<Uuid, UuidError> v4();

  // Accepts the hyphenated form (36 characters), 32 plain hexadecimal digits, the braced form
  // "{...}" and the URN form "urn:uuid:...", with digits of either case.
  [[nodiscard]] static std::expected<Uuid, UuidError> parse(std::string_view text);

  // The hyphenated lower-case form, 36 characters: 8-4-4-4-12.
  std::string to_string() const;

  friend bool operator==(const Uuid&, const Uuid&) = default;
};

// Whether `text` is a UUID written exactly in its hyphenated lower-case form.
bool is_canonical_uuid(std::string_view text);

}  // namespace dovek_formats
