/*
 * Holds the kinds of config error in one variant and turns whichever is present into text. Most
 * kinds give a single message; a TOML parse error gets a report of several lines that points at
 * the faulty spot.
 */
#include "config/error.h"

#include <algorithm>

#include "text/utf8.h"

namespace dovek_config::error {

ConfigError::ConfigError(Message v) : v_(std::move(v)) {}
ConfigError::ConfigError(InvalidValue v) : v_(std::move(v)) {}
ConfigError::ConfigError(Io v) : v_(std::move(v)) {}
ConfigError::ConfigError(Json v) : v_(std::move(v)) {}
ConfigError::ConfigError(Toml v) : v_(std::move(v)) {}
ConfigError::ConfigError(TomlWrite v) : v_(std::move(v)) {}
ConfigError::ConfigError(const ConfigError&) = default;
ConfigError::ConfigError(ConfigError&&) noexcept = default;
ConfigError& ConfigError::operator=(const ConfigError&) = default;
ConfigError& ConfigError::operator=(ConfigError&&) noexcept = default;
ConfigError::~ConfigError() = default;

namespace {

// Joins several lambdas into one callable, so std::visit picks by the type held. A kind without a
// matching lambda does not compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

// With both a span and the source, shows the line with carets under it; otherwise gives the
// message and the key path. Either form ends in a newline.
std::string toml_report(const ConfigError::Toml& e) {
  std::string out;
  if (e.span && e.source) {
    const std::string& src = *e.source;
    // Both offsets are clamped to the source, and `end` never falls below `begin`.
    size_t begin = std::min<size_t>(e.span->first, src.size());
    size_t end = std::max<size_t>(begin, std::min<size_t>(e.span->second, src.size()));
    size_t line_start = src.rfind('\n', begin == 0 ? std::string::npos : begin - 1);
    line_start = (begin == 0 || line_start == std::string::npos) ? 0 : line_start + 1;
    size_t line_end = src.find('\n', line_start);
    if (line_end == std::string::npos) line_end = src.size();
    std::string_view content(src.data() + line_start, line_end - line_start);
    // Drops the carriage return of a CRLF line ending.
    if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
    size_t line =
        static_cast<size_t>(std::count(src.begin(), src.begin() + static_cast<ptrdiff_t>(line_start), '\n')) + 1;
    size_t column = dovek_text::count_char_starts(std::string_view(src).substr(line_start, begin - line_start));
    std::string line_text = std::to_string(line);
    std::string gutter(line_text.size() + 1, ' ');
    // The underline stops at the end of the first line, and an empty span still gets one caret.
    size_t carets = std::max<size_t>(1, std::min(end, line_end) - std::min(begin, line_end));

    out += "TOML parse error at line " + line_text + ", column " + std::to_string(column + 1) + "\n";
    out += gutter + "|\n";
    out += line_text + " | ";
    out += content;
    out += "\n";
    out += gutter + "|" + std::string(column + 1, ' ') + std::string(carets, '^') + "\n";
    out += e.message + "\n";
    return out;
  }
  out += e.message + "\n";
  // Without a position the key path locates the error: keys "a" and "b" print as "in `a.b`".
  if (!e.keys.empty()) {
    std::string joined;
    for (const auto& k : e.keys) {
      if (!joined.empty()) joined += '.';
      joined += k;
    }
    out += "in `" + joined + "`\n";
  }
  return out;
}

std::string ConfigError::to_string() const {
  return std::visit(Overload{
                        [](const Message& m) { return "config error: " + m.text; },
                        [](const InvalidValue& v) { return "invalid config value for `" + v.key + "`: " + v.message; },
                        [](const Io& io) { return io.error.message(); },
                        [](const Json& j) { return j.error.to_string(); },
                        [](const Toml& t) { return toml_report(t); },
                        [](const TomlWrite& w) { return w.message; },
                    },
                    v_);
}

}  // namespace dovek_config::error
