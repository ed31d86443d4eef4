/*
 * Loads config.toml into Config and checks the single values that settings can hold. Loading runs
 * in stages: read_text fetches the file and verifies its encoding, from_toml parses it into a
 * document, and the record description maps that document onto the fields. A missing file gives
 * the defaults, while an unreadable or malformed one gives an error. Settings the record does not
 * know never fail the load; they come back as warnings with a hint. The value parsers at the end
 * return errors that name the key, and the record reader uses one of them too.
 */
#include "config/config.h"
#include "formats/record_shapes.h"

#include <sys/stat.h>

#include <charconv>
#include <memory>
#include <set>

#include "config/paths.h"
#include "config/toml_doc.h"
#include "formats/json_write.h"
#include "fs/entry.h"
#include "fs/file.h"
#include "text/debug.h"
#include "text/utf8.h"

namespace dovek_config {

namespace {

using dovek_fs::io::ErrorKind;
using dovek_fs::io::IoError;

// The percentage is checked while the file is read, so the load fails at the value.
[[nodiscard]] std::expected<uint64_t, std::string> checked_compact_percent(uint64_t v) {
  // The number is turned back into text so that the file goes through the same parser as textual
  // values and gets the same limits and wording. 0 fails with "must be greater than 0" and 150
  // with "must be an integer from 1 to 100".
  auto checked = parse_compact_percent("auto_compact_threshold_percent", std::to_string(v));
  if (!checked) return std::unexpected(checked.error().to_string());
  return *checked;
}
using CompactPercentCodec = dovek_formats::CheckedCodec<dovek_formats::Codec<uint64_t>, &checked_compact_percent>;

}  // namespace

// The loader reads Config as a record: keys it does not describe (and `warnings`) are reported
// as unknown. The save writes it: the flags say which keys the canonical file leaves out.
constexpr auto describe(dovek_formats::tag_t<Config>) {
  using namespace dovek_formats;
  using C = Config;
  // A key without a skip flag, such as default_model, is written even at its default value. The
  // compaction percentage is the one field with its own codec, which is how its range is enforced
  // during the read.
  return record<C>(
      "Config", def("telemetry", &C::telemetry, kSkipIfDefault), opt("integrations", &C::integrations),
      def("development", &C::development, kSkipIfDefault), def("default_model_provider", &C::default_model_provider),
      def("model_providers", &C::model_providers, kSkipIfEmpty), def("default_model", &C::default_model),
      def("service_tier", &C::service_tier), opt("reasoning_effort", &C::reasoning_effort), opt("term_bg", &C::term_bg),
      opt("syntax_theme", &C::syntax_theme), def("prompt_suggestions", &C::prompt_suggestions),
      def("status_line", &C::status_line), def("agents_stage_manager_group", &C::agents_stage_manager_group),
      def("auto_compact_enabled", &C::auto_compact_enabled),
      def<CompactPercentCodec>("auto_compact_threshold_percent", &C::auto_compact_threshold_percent),
      def("model_context_windows", &C::model_context_windows, kSkipIfEmpty),
      def("compact_keep_recent_user_tokens", &C::compact_keep_recent_user_tokens),
      def("include_environment_context", &C::include_environment_context),
      def("include_project_instructions", &C::include_project_instructions),
      def("auto_update_enabled", &C::auto_update_enabled), def("browser", &C::browser, kSkipIfDefault),
      def("playwright", &C::playwright, kSkipIfDefault), def("computer", &C::computer, kSkipIfDefault),
      opt("mcp", &C::mcp), opt("skills", &C::skills), opt("memory", &C::memory), opt("app_server", &C::app_server),
      def("projects", &C::projects, kSkipIfEmpty));
}

}  // namespace dovek_config

// Expanded at global scope, which is why the namespace is closed before it and opened again after
// it.
DOVEK_DEFINE_RECORD_CODEC(dovek_config::Config);

namespace dovek_config {

namespace {

// Compares the whole dotted path, so the moved keys are recognized at the top level alone.
// "api_url" gets the [development] hint, while "browser.api_url" falls through to the general one.
std::string_view hint_for(std::string_view path) {
  static constexpr std::string_view kDevelopmentKeys[] = {"api_url",         "search_api_url",    "image_api_url",
                                                          "storage_api_url", "voice_api_url",     "auth_issuer",
                                                          "auth_audience",   "managed_agents_url"};
  for (std::string_view k : kDevelopmentKeys) {
    if (path == k) return "Move this setting under [development].";
  }
  if (path == "computer.server") return "Use computer.enabled instead.";
  if (path == "auto_compact_threshold_tokens") return "Use auto_compact_threshold_percent instead (default: 80).";
  return "Check for a typo or remove this setting.";
}

}  // namespace

// Defaulting these outside the class makes their code part of this source file instead of every
// file that uses Config.
Config::Config() = default;
Config::Config(const Config&) = default;
Config::Config(Config&&) noexcept = default;
Config& Config::operator=(const Config&) = default;
Config& Config::operator=(Config&&) noexcept = default;
Config::~Config() = default;
bool operator==(const Config&, const Config&) = default;

// Three outcomes are kept apart: an error, an empty optional for a missing file, and the text,
// which may itself be empty.
std::expected<std::optional<std::string>, ConfigError> Config::read_text(const paths::Paths& paths) {
  std::filesystem::path file = paths.config_file();
  // A file whose metadata cannot be had (missing, a dangling link or a loop of links, a folder
  // on the way that may not be searched) reads as missing. A save cannot replace it with these
  // defaults behind the user's back: it refuses a link in the file's place, and the locked
  // update makes the state root searchable before it loads again.
  if (!dovek_fs::file::status(file)) return std::nullopt;
  // Not a regular file (a FIFO, a device) fails at once instead of blocking or reading forever.
  auto bytes = dovek_fs::file::read_regular_file(file);
  // A file that disappears after the status check above is reported as an error here, not as
  // missing.
  if (!bytes) return std::unexpected(ConfigError::io(bytes.error()));
  if (!dovek_text::is_valid_utf8(*bytes)) {
    return std::unexpected(
        ConfigError::io(IoError::custom(ErrorKind::InvalidData, "stream did not contain valid UTF-8")));
  }
  // The explicit move is needed because *bytes is an lvalue, and returning it plainly would copy
  // the whole text.
  return std::move(*bytes);
}

std::expected<Config, ConfigError> Config::load(const paths::Paths& paths) {
  auto text = read_text(paths);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return Config{};
  return from_toml(**text);
}

std::expected<Config, ConfigError> Config::from_toml(std::string_view text) {
  // The byte order mark goes before the text is copied, so error offsets count from the first
  // character after it and agree with the stored source.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // Errors share ownership of this copy, so they can still quote the text once the caller's view
  // is gone.
  auto source = std::make_shared<const std::string>(text);
  auto doc = toml_doc::parse(*source);
  if (!doc) {
    return std::unexpected(
        ConfigError::Toml{doc.error().message, {}, std::pair{doc.error().offset, doc.error().offset}, source});
  }
  // A set reports each path once and puts the warnings in sorted order, whatever the order in the
  // file.
  std::set<std::string> unknown;
  dovek_formats::ReadOptions opts;
  opts.track_path = true;
  // Joins the keys with dots, so computer and server become "computer.server", the form that
  // hint_for compares.
  opts.on_unknown = [&](const std::vector<std::string>& path) {
    std::string joined;
    for (const auto& k : path) {
      if (!joined.empty()) joined += '.';
      joined += k;
    }
    unknown.insert(std::move(joined));
  };
  auto read = dovek_formats::from_doc<Config>(*doc, dovek_formats::Mode::Value, &opts);
  if (!read) {
    dovek_formats::ReadError& e = read.error();
    std::optional<std::pair<uint32_t, uint32_t>> span;
    if (e.has_span) span = std::pair{e.span_begin, e.span_end};
    return std::unexpected(ConfigError::Toml{std::move(e.message), std::move(e.path), span, source});
  }
  // Reached after a successful read only; when the read fails, the collected paths are dropped and
  // the error alone is returned.
  for (const auto& path : unknown) {
    read->warnings.push_back("Ignoring unrecognized setting " + dovek_text::debug_quoted(path) + ". " +
                             std::string(hint_for(path)));
  }
  return std::move(*read);
}

// An unset or blank URL falls back to the default. The returned view can point into this object's
// own string, so it must not outlive the object or a change to that field.
std::string_view Config::resolved_managed_agents_url() const {
  if (development.managed_agents_url) {
    std::string_view trimmed = dovek_text::trim_white_space(*development.managed_agents_url);
    if (!trimmed.empty()) return trimmed;
  }
  return development::kDefaultManagedAgentsUrl;
}

std::expected<void, ConfigError> Config::persist_trust(const std::filesystem::path& root, trust::TrustLevel level) {
  return trust::persist_trust(projects, root, level);
}

std::expected<uint64_t, ConfigError> parse_positive_integer(std::string_view key, std::string_view text) {
  auto fail = [&](std::string_view reason) {
    return std::unexpected(
        ConfigError::invalid_value(std::string(key), "invalid positive integer: " + std::string(reason)));
  };
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // Tests the full text rather than the digits, so that "" and a lone "+" get different messages.
  if (text.empty()) return fail("cannot parse integer from empty string");
  if (digits.empty()) return fail("invalid digit found in string");
  // Without this loop "12x" would be accepted as 12, because from_chars stops at the first
  // character it cannot use and ptr is not examined. It also refuses "-1" and "++5", whereas "+5"
  // gives 5.
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
  }
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) return fail("number too large to fit in target type");
  // Compares the value and not the text, so "000" is refused as well.
  if (value == 0) return std::unexpected(ConfigError::invalid_value(std::string(key), "must be greater than 0"));
  return value;
}

std::expected<uint64_t, ConfigError> parse_compact_percent(std::string_view key, std::string_view text) {
  auto value = parse_positive_integer(key, text);
  if (!value) return value;
  // The lower limit is already ensured by parse_positive_integer, which leaves just the upper one
  // to check; 100 itself is allowed.
  if (*value > 100)
    return std::unexpected(ConfigError::invalid_value(std::string(key), "must be an integer from 1 to 100"));
  return value;
}

// The match is exact and case-sensitive, so "True", "1" and an empty string are all errors.
std::expected<bool, ConfigError> parse_bool(std::string_view key, std::string_view value) {
  if (value == "true") return true;
  if (value == "false") return false;
  return std::unexpected(ConfigError::invalid_value(
      std::string(key), "unknown boolean '" + std::string(value) + "' (allowed: true, false)"));
}

}  // namespace dovek_config
