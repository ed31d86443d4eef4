#pragma once

// Glob patterns: the one-pattern filters of find and list_dir ("*" and "?" also match "/") and
// the patterns of ignore files ("*" stays within one component, "**" spans components).

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovek_tools::find {

class Glob {
 public:
  // `literal_separator`: "*", "?" and classes do not match "/". In either mode "**" as a whole
  // component matches any number of directories, none included. Fails with the reason as text.
  [[nodiscard]] static std::expected<Glob, std::string> compile(std::string_view pattern, bool literal_separator);
  bool matches(std::string_view path) const;

  struct Token;

 private:
  // Matched in order; a piece matches when one of its alternatives does. A few brace groups are
  // expanded into one piece of whole alternatives, many are kept as pieces of their own.
  std::vector<std::vector<std::vector<Token>>> pieces_;
  bool sep_ = false;
};

struct Glob::Token {
  enum Kind { Literal, Any, Star, AnyPath, AnyDirs, Class } kind;
  char c = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges{};
};

using GlobSet = std::vector<Glob>;

// No set for an absent or empty glob.
[[nodiscard]] std::expected<std::optional<GlobSet>, std::string> compile_glob_set(
    const std::optional<std::string>& glob);
bool matches_any_glob(const GlobSet& set, std::string_view path);

}  // namespace dovek_tools::find
