#include "dovek-tools/workspace/shell/args.h"

#include <algorithm>

#include "dovek-tools/codec_support.h"
#include "formats/json_schema.h"
#include "formats/record.h"

namespace dovek_tools::shell {

namespace {

constexpr dovek_formats::FieldSchema kProcessId{.description = "Background process id returned by shell.",
                                                .minimum = 1};

}  // namespace

constexpr auto describe(dovek_formats::tag_t<ShellArgs>) {
  using namespace dovek_formats;
  using A = ShellArgs;
  return record<A>(
      "ShellArgs",
      req("command", &A::command).with({.description = "Shell command to run, passed verbatim to `sh -c`."}),
      opt("cwd", &A::cwd)
          .with({.description = "Working directory (workspace-relative, absolute, or ~/...). Defaults "
                                "to the CLI's cwd."}),
      opt("timeout_secs", &A::timeout_secs)
          .with({.description = "Optional hard process lifetime in seconds, measured from launch. Omit or set null "
                                "for no automatic deadline. Polling does not extend this deadline; yield_time_ms only "
                                "bounds each wait.",
                 .minimum = 1,
                 .nullable = true}),
      def("writable_stdin", &A::writable_stdin)
          .with({.description = "Retain writable stdin for later write_stdin calls."}),
      opt("yield_time_ms", &A::yield_time_ms)
          .with({.description = "Initial wait window before returning a background process id.",
                 .fallback = 10000,
                 .minimum = 250,
                 .maximum = 30000}));
}
constexpr auto describe(dovek_formats::tag_t<ShellWaitArgs>) {
  using namespace dovek_formats;
  using A = ShellWaitArgs;
  return record<A>("ShellWaitArgs", req("process_id", &A::process_id).with(kProcessId),
                   opt("yield_time_ms", &A::yield_time_ms)
                       .with({.description = "Wait window in milliseconds, clamped to 30000–300000. Returns early "
                                             "on process exit; prefer longer windows when awaiting completion.",
                              .fallback = 30000,
                              .minimum = 30000,
                              .maximum = 300000}));
}
constexpr auto describe(dovek_formats::tag_t<WriteStdinArgs>) {
  using namespace dovek_formats;
  using A = WriteStdinArgs;
  return record<A>(
      "WriteStdinArgs",
      req("session_id", &A::session_id).with({.description = "Background session id returned by shell.", .minimum = 1}),
      def("chars", &A::chars)
          .with({.description = "Characters to write exactly. Defaults to empty, which polls without writing."}),
      opt("yield_time_ms", &A::yield_time_ms)
          .with({.description = "Wait for output after writing. Non-empty writes default to 250 ms and cap at 30000 "
                                "ms; empty polls default to 30000 ms and cap at 300000 ms.",
                 .minimum = 250,
                 .maximum = 300000}));
}
constexpr auto describe(dovek_formats::tag_t<ShellStopArgs>) {
  using namespace dovek_formats;
  return record<ShellStopArgs>("ShellStopArgs", req("process_id", &ShellStopArgs::process_id).with(kProcessId));
}

namespace {

// The wait of a call: the given window clamped to the field's bounds, or the field's fallback.
struct Window {
  uint64_t missing, low, high;
};

constexpr Window window_of(const dovek_formats::FieldSchema& s) {
  return {static_cast<uint64_t>(*s.fallback), static_cast<uint64_t>(*s.minimum), static_cast<uint64_t>(*s.maximum)};
}

constexpr Window kShellWindow = window_of(dovek_formats::field_schema<ShellArgs>("yield_time_ms"));
constexpr Window kWaitWindow = window_of(dovek_formats::field_schema<ShellWaitArgs>("yield_time_ms"));
// write_stdin states only its outer bounds: an empty write polls as shell_wait waits, and a
// write waits at least its minimum and at most as long as shell's first wait.
constexpr auto kWriteYield = dovek_formats::field_schema<WriteStdinArgs>("yield_time_ms");
constexpr Window kWriteWindow{static_cast<uint64_t>(*kWriteYield.minimum), static_cast<uint64_t>(*kWriteYield.minimum),
                              kShellWindow.high};
static_assert(static_cast<uint64_t>(*kWriteYield.maximum) == kWaitWindow.high);

uint64_t window(const std::optional<uint64_t>& given, const Window& w) {
  return given ? std::clamp(*given, w.low, w.high) : w.missing;
}

}  // namespace

uint64_t shell_wait_window_ms(const ShellArgs& args) { return window(args.yield_time_ms, kShellWindow); }
uint64_t shell_wait_window_ms(const ShellWaitArgs& args) { return window(args.yield_time_ms, kWaitWindow); }
uint64_t shell_wait_window_ms(const WriteStdinArgs& args) {
  return window(args.yield_time_ms, args.chars.empty() ? kWaitWindow : kWriteWindow);
}

dovek_formats::json::Value parameters_schema() { return dovek_formats::json_schema<ShellArgs>(); }
dovek_formats::json::Value ShellWaitTool::parameters_schema() { return dovek_formats::json_schema<ShellWaitArgs>(); }
dovek_formats::json::Value WriteStdinTool::parameters_schema() { return dovek_formats::json_schema<WriteStdinArgs>(); }
dovek_formats::json::Value stop::ShellStopTool::parameters_schema() {
  return dovek_formats::json_schema<ShellStopArgs>();
}

}  // namespace dovek_tools::shell

DOVEK_DEFINE_RECORD_CODEC(dovek_tools::shell::ShellArgs);
DOVEK_DEFINE_RECORD_CODEC(dovek_tools::shell::ShellWaitArgs);
DOVEK_DEFINE_RECORD_CODEC(dovek_tools::shell::WriteStdinArgs);
DOVEK_DEFINE_RECORD_CODEC(dovek_tools::shell::ShellStopArgs);
