#pragma once

// Semantic versions (MAJOR.MINOR.PATCH with optional pre-release and build identifiers) and their
// precedence.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovek_formats {

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers
  std::vector<std::string> build;  // build metadata identifiers

  // Strict form: no leading zeros in numbers, no empty identifiers, no "v" prefix.
  static std::optional<SemVer> parse(std::string_view text);
  std::string to_string() const;

  // Exact equality, build metadata included.
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// Precedence: build metadata is ignored; a pre-release ranks below its release; numeric
// identifiers compare as numbers and below alphanumeric ones.
std::strong_ordering precedence(const SemVer& a, const SemVer& b);
inline bool older(const SemVer& a, const SemVer& b) { return precedence(a, b) < 0; }

}  // namespace dovek_formats
