/*
 * Gathers finished checks into one Report and renders it for people or for programs. assemble sets
 * the time and overall status and keys the checks by id; render_text and render_json then read the
 * Report without changing it. The text form groups checks by a fixed list of categories, while the
 * JSON form follows the record description and the map's order. Whether to use color is decided
 * apart from rendering, and the caller passes the answer in through TextOptions.
 */
#include "dovek-cli/doctor/report.h"

#include <algorithm>
#include <array>

#include "env/environment.h"
#include "formats/json_write.h"
#include "formats/record.h"

namespace velmora::cmd::doctor {

// The strings are the keys in the JSON document, written in this order. Renaming or moving one
// changes the output that programs read.
constexpr auto describe(dovek_formats::tag_t<Report>) {
  using namespace dovek_formats;
  using T = Report;
  return record<T>("Report", req("schemaVersion", &T::schema_version), req("generatedAt", &T::generated_at),
                   req("overallStatus", &T::overall_status), req("velmoraVersion", &T::velmora_version),
                   req("checks", &T::checks));
}

}  // namespace velmora::cmd::doctor

DOVEK_DEFINE_RECORD_CODEC(velmora::cmd::doctor::Report);

namespace velmora::cmd::doctor {
namespace {

constexpr std::string_view kEpoch = "1970-01-01T00:00:00Z";

// Sets the order of the sections in the text form. A check whose category is not listed gets no
// line there, though it still counts in the headline and appears in the JSON.
constexpr std::array<std::string_view, 14> kCategoryOrder = {"system",     "runtime", "terminal",     "config", "auth",
                                                             "state",      "update",  "git",          "tools",  "mcp",
                                                             "playwright", "memory",  "connectivity", "models"};

// Uses the status as an index, so kStatusNames must follow the order of the enumerators.
std::string_view word(Status s) { return kStatusNames[static_cast<size_t>(s)]; }

std::string_view label(Status s, bool ascii) {
  switch (s) {
    case Status::Ok:
      return ascii ? "OK" : "ok";
    case Status::Warning:
      return ascii ? "WARN" : "warn";
    case Status::Fail:
      return ascii ? "FAIL" : "fail";
  }
  return "";
}

// The terminal color numbers: 32 is green, 33 yellow and 31 red.
std::string_view color_code(Status s) {
  switch (s) {
    case Status::Ok:
      return "32";
    case Status::Warning:
      return "33";
    case Status::Fail:
      return "31";
  }
  return "0";
}

bool set_and_not_zero(const dovek_env::Environment& env, std::string_view name) {
  auto v = env.get(name);
  return v && !v->empty() && *v != "0";
}

}  // namespace

std::string generated_at(const dovek_formats::Timestamp& now) {
  auto utc = now;
  // A zero offset makes the formatter write "Z". It is set on a copy, so the caller's time keeps
  // its own.
  utc.offset = 0;
  auto text = dovek_formats::format_rfc3339(utc);
  return text ? *text : std::string(kEpoch);
}

Report assemble(std::vector<Check> checks, const dovek_formats::Timestamp& now) {
  Report report;
  report.generated_at = generated_at(now);
  // std::max relies on the statuses rising from Ok through Warning to Fail. The start value is Ok,
  // so an empty list is Ok. This runs over the full list, before equal ids are merged.
  for (const auto& c : checks) report.overall_status = std::max(report.overall_status, c.status);
  // The sort must be stable: checks with equal ids keep their input order, so the assignment below
  // leaves the last one in the map.
  std::stable_sort(checks.begin(), checks.end(), [](const Check& a, const Check& b) { return a.id < b.id; });
  for (auto& c : checks) {
    // The id is copied first because moving the check empties c.id as well.
    std::string id = c.id;
    report.checks.insert_or_assign(std::move(id), std::move(c));
  }
  return report;
}

std::string render_text(const Report& report, const TextOptions& options) {
  size_t failed = 0, warnings = 0;
  for (const auto& [id, c] : report.checks) {
    failed += c.status == Status::Fail;
    warnings += c.status == Status::Warning;
  }
  std::string out;
  out += "Velmora Doctor: ";
  out += word(report.overall_status);
  out += " (" + std::to_string(report.checks.size()) + " checks, " + std::to_string(failed) + " failed, " +
         std::to_string(warnings) + " warnings)\n";
  out += "Generated: " + report.generated_at + "    velmora " + report.velmora_version + "\n";
  for (std::string_view category : kCategoryOrder) {
    // The heading waits for the first check of its category, so a category without checks prints
    // neither a title nor a blank line.
    bool heading = false;
    for (const auto& [id, c] : report.checks) {
      if (c.category != category) continue;
      if (!heading) {
        out += "\n";
        out += category;
        out += "\n";
        heading = true;
      }
      out += "  [";
      // The escape codes go around the label alone; the brackets and the rest of the line stay
      // plain.
      if (options.color) out += "\x1b[" + std::string(color_code(c.status)) + "m";
      out += label(c.status, options.ascii);
      if (options.color) out += "\x1b[0m";
      out += "] " + id + " - " + c.summary + " (" + std::to_string(c.duration_ms) + " ms)\n";
      if (!options.summary)
        for (const auto& d : c.details) out += "      " + d + "\n";
      for (const auto& i : c.issues) {
        out += "      issue: " + i.cause + "\n";
        // Summary mode keeps the cause and the remedy and skips the other parts. The remedy is
        // also indented less, as it stands directly below the issue.
        if (options.summary) {
          if (i.remedy) out += "      remedy: " + *i.remedy + "\n";
          continue;
        }
        if (i.measured) out += "        measured: " + *i.measured + "\n";
        if (i.expected) out += "        expected: " + *i.expected + "\n";
        if (i.remedy) out += "        remedy: " + *i.remedy + "\n";
        for (const auto& f : i.fields) out += "        field: " + f + "\n";
      }
      if (c.remediation) out += "      remediation: " + *c.remediation + "\n";
    }
  }
  return out;
}

// If the report cannot be written, the caller still gets a valid document of the same shape: no
// checks, the epoch as its time and status Fail. The command's failed flag comes from the original
// report, not from this one.
std::string render_json(const Report& report) {
  try {
    return dovek_formats::to_json_pretty(report);
  } catch (const dovek_formats::WriteFailure&) {
    Report fallback;
    fallback.generated_at = std::string(kEpoch);
    fallback.overall_status = Status::Fail;
    fallback.velmora_version = report.velmora_version;
    return dovek_formats::to_json_pretty(fallback);
  }
}

// The first rule that applies decides. With CLICOLOR_FORCE=1 and NO_COLOR=1 the force wins, even
// when the output is a pipe.
bool stdout_supports_color(const dovek_env::Environment& env, bool stdout_is_terminal) {
  if (set_and_not_zero(env, "FORCE_COLOR") || set_and_not_zero(env, "CLICOLOR_FORCE")) return true;
  // Any text that is not empty turns color off, so NO_COLOR=0 does too, whereas FORCE_COLOR=0
  // counts as not set.
  if (auto v = env.get("NO_COLOR"); v && !v->empty()) return false;
  if (!stdout_is_terminal) return false;
  if (auto v = env.get("CLICOLOR"); v && *v == "0") return false;
  auto term = env.get("TERM");
  // A "dumb" terminal gets color only if COLORTERM or TERM_PROGRAM is present; their values are
  // not looked at.
  if (term && *term == "dumb") return env.get("COLORTERM").has_value() || env.get("TERM_PROGRAM").has_value();
  return true;
}

}  // namespace velmora::cmd::doctor
