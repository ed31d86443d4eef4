#pragma once

// The one JSON result of a one-shot run on an external agent. It names the model of the external
// session's settings at the end of the run, or null when the session has none.

#include <optional>
#include <string>

#include "formats/codec_fwd.h"

namespace velmora::cmd::external_result {

// What the result reads of the external session's settings.
struct SessionSettings {
  std::optional<std::string> model;
};

// {"backend":...,"model":...,"session_id":...,"stopped_early":...,"text":...}, keys sorted.
struct JsonResult {
  std::string backend;  // "codex", "pi" or "claude"
  std::optional<std::string> model;
  std::optional<std::string> session_id;
  bool stopped_early = false;
  std::string text;
};

// The "model" of the result: the settings' model when there are settings, else none.
std::optional<std::string> reported_model(const std::optional<SessionSettings>& settings_at_end);

// The result as one line of compact JSON with its line feed.
std::string json_result_line(const JsonResult& result);

}  // namespace velmora::cmd::external_result

DOVEK_DECLARE_CODEC(velmora::cmd::external_result::JsonResult);
