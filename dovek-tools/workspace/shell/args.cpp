#include "dovek-tools/workspace/shell/args.h"

#include <algorithm>

#include "dovek-tools/codec_support.h"
#include "dovek-tools/schema.h"
#include "formats/record.h"

namespace dovek_tools::shell {

constexpr auto describe(dovek_formats::tag_t<ShellArgs>) {
  using namespace dovek_formats;
  using A = ShellArgs;
  return record<A>("ShellArgs", req("command", &A::command), opt("cwd", &A::cwd), opt("timeout_secs", &A::timeout_secs),
                   def("writable_stdin", &A::writable_stdin), opt("yield_time_ms", &A::yield_time_ms));
}
constexpr auto describe(dovek_formats::tag_t<ShellWaitArgs>) {
  using namespace dovek_formats;
  using A = ShellWaitArgs;
  return record<A>("ShellWaitArgs", req("process_id", &A::process_id), opt("yield_time_ms", &A::yield_time_ms));
}
constexpr auto describe(dovek_formats::tag_t<WriteStdinArgs>) {
  using namespace dovek_formats;
  using A = WriteStdinArgs;
  return record<A>("WriteStdinArgs", req("session_id", &A::session_id), def("chars", &A::chars),
                   opt("yield_time_ms", &A::yield_time_ms));
}
constexpr auto describe(dovek_formats::tag_t<ShellStopArgs>) {
  using namespace dovek_formats;
  return record<ShellStopArgs>("ShellStopArgs", req("process_id", &ShellStopArgs::process_id));
}

namespace {

uint64_t window(const std::optional<uint64_t>& given, uint64_t missing, uint64_t low, uint64_t high) {
  return given ? std::clamp(*given, low, high) : missing;
}

}  // namespace

uint64_t shell_wait_window_ms(const ShellArgs& args) {
  return window(args.yield_time_ms, /*missing=*/10000, /*low=*/250, /*high=*/30000);
}
uint64_t shell_wait_window_ms(const ShellWaitArgs& args) {
  return window(args.yield_time_ms, /*missing=*/30000, /*low=*/30000, /*high=*/300000);
}
uint64_t shell_wait_window_ms(const WriteStdinArgs& args) {
  if (args.chars.empty()) return window(args.yield_time_ms, /*missing=*/30000, /*low=*/30000, /*high=*/300000);
  return window(args.yield_time_ms, /*missing=*/250, /*low=*/250, /*high=*/30000);
}

dovek_formats::json::Value parameters_schema() {
  return schema::parse(R"json({
  "additionalProperties": false,
  "properties": {
    "command": {
      "description": "Shell command to run, passed verbatim to `sh -c`.",
      "type": "string"
    },
    "cwd": {
      "description": "Working directory (workspace-relative, absolute, or ~/...). Defaults to the CLI's cwd.",
      "type": "string"
    },
    "timeout_secs": {
      "description": "Optional hard process lifetime in seconds, measured from launch. Omit or set null for no automatic deadline. Polling does not extend this deadline; yield_time_ms only bounds each wait.",
      "minimum": 1,
      "type": [
        "integer",
        "null"
      ]
    },
    "writable_stdin": {
      "default": false,
      "description": "Retain writable stdin for later write_stdin calls.",
      "type": "boolean"
    },
    "yield_time_ms": {
      "default": 10000,
      "description": "Initial wait window before returning a background process id.",
      "maximum": 30000,
      "minimum": 250,
      "type": "integer"
    }
  },
  "required": [
    "command"
  ],
  "type": "object"
})json");
}

dovek_formats::json::Value ShellWaitTool::parameters_schema() {
  return schema::parse(R"json({
  "additionalProperties": false,
  "properties": {
    "process_id": {
      "description": "Background process id returned by shell.",
      "minimum": 1,
      "type": "integer"
    },
    "yield_time_ms": {
      "default": 30000,
      "description": "Wait window in milliseconds, clamped to 30000–300000. Returns early on process exit; prefer longer windows when awaiting completion.",
      "maximum": 300000,
      "minimum": 30000,
      "type": "integer"
    }
  },
  "required": [
    "process_id"
  ],
  "type": "object"
})json");
}

dovek_formats::json::Value WriteStdinTool::parameters_schema() {
  return schema::parse(R"json({
  "additionalProperties": false,
  "properties": {
    "chars": {
      "default": "",
      "description": "Characters to write exactly. Defaults to empty, which polls without writing.",
      "type": "string"
    },
    "session_id": {
      "description": "Background session id returned by shell.",
      "minimum": 1,
      "type": "integer"
    },
    "yield_time_ms": {
      "description": "Wait for output after writing. Non-empty writes default to 250 ms and cap at 30000 ms; empty polls default to 30000 ms and cap at 300000 ms.",
      "maximum": 300000,
      "minimum": 250,
      "type": "integer"
    }
  },
  "required": [
    "session_id"
  ],
  "type": "object"
})json");
}

dovek_formats::json::Value stop::ShellStopTool::parameters_schema() {
  return schema::parse(R"json({
  "additionalProperties": false,
  "properties": {
    "process_id": {
      "description": "Background process id returned by shell.",
      "minimum": 1,
      "type": "integer"
    }
  },
  "required": [
    "process_id"
  ],
  "type": "object"
})json");
}

}  // namespace dovek_tools::shell

DOVEK_DEFINE_RECORD_CODEC(dovek_tools::shell::ShellArgs);
DOVEK_DEFINE_RECORD_CODEC(dovek_tools::shell::ShellWaitArgs);
DOVEK_DEFINE_RECORD_CODEC(dovek_tools::shell::WriteStdinArgs);
DOVEK_DEFINE_RECORD_CODEC(dovek_tools::shell::ShellStopArgs);
