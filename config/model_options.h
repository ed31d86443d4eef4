#pragma once

// The model options of a session: reasoning effort and serving speed, with their exact spellings.

#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>

#include "config/error.h"
#include "formats/codec_fwd.h"

namespace dovek_config::model_options {

class ReasoningEffort {
 public:
  enum Value : uint8_t { None, Minimal, Low, Medium, High, XHigh, Max };
  static constexpr std::string_view kNames[] = {"none", "minimal", "low", "medium", "high", "xhigh", "max"};

  constexpr ReasoningEffort() = default;
  constexpr ReasoningEffort(Value v) : v_(v) {}    // NOLINT(google-explicit-constructor)
  constexpr operator Value() const { return v_; }  // NOLINT(google-explicit-constructor)

  std::string_view name() const { return kNames[v_]; }
  // "none|minimal|low|medium|high|xhigh|max"
  static std::string allowed_values();
  // Exact, case-sensitive match of the whole text.
  [[nodiscard]] static std::expected<ReasoningEffort, ConfigError> from_str(std::string_view text);

 private:
  Value v_ = None;
};

class Speed {
 public:
  enum Value : uint8_t { Standard, Fast, UltraFast };
  static constexpr std::string_view kNames[] = {"standard", "fast", "ultra_fast"};

  constexpr Speed() = default;
  constexpr Speed(Value v) : v_(v) {}              // NOLINT(google-explicit-constructor)
  constexpr operator Value() const { return v_; }  // NOLINT(google-explicit-constructor)

  std::string_view name() const { return kNames[v_]; }
  [[nodiscard]] static std::expected<Speed, ConfigError> from_str(std::string_view text);

 private:
  Value v_ = Standard;
};

// Read from config.toml, so with the TOML reader's forms and messages.
inline constexpr auto describe(dovek_formats::tag_t<ReasoningEffort>) {
  return dovek_formats::enumeration<ReasoningEffort>("ReasoningEffort", ReasoningEffort::kNames).toml_form();
}
inline constexpr auto describe(dovek_formats::tag_t<Speed>) {
  return dovek_formats::enumeration<Speed>("Speed", Speed::kNames).toml_form();
}

inline std::ostream& operator<<(std::ostream& os, ReasoningEffort e) { return os << e.name(); }
inline std::ostream& operator<<(std::ostream& os, Speed s) { return os << s.name(); }

}  // namespace dovek_config::model_options
