#pragma once

// The output of one-shot JSON runs: the sink that collects the answer text while the turn runs,
// and the one JSON result line written after it.

#include <cstdio>
#include <expected>
#include <optional>
#include <string>

#include "dovek-core/session/turns/turn_events.h"
#include "formats/codec_fwd.h"
#include "fs/io_error.h"

namespace velmora::cmd::exec_output {

// Appends every assistant text delta to the owner's buffer, exactly as it arrives; drops every
// other event and prints nothing.
class TextSink final : public dovek_core::session::turn_events::TurnSink {
 public:
  explicit TextSink(std::string& text) : text_(text) {}
  void emit(dovek_core::session::turn_events::TurnEvent event) override;

 private:
  std::string& text_;
};

// {"session_id":...,"model":...,"text":...,"stopped_early":...}
struct JsonResult {
  std::optional<std::string> session_id;  // null for an ephemeral run
  std::string model;
  std::string text;
  bool stopped_early = false;
};

// The result as one line of compact JSON with its line feed.
std::string json_result_line(const JsonResult& result);

// Writes the line under one lock of `out` and flushes it; a failure on standard output is also
// noted for the end of the run.
[[nodiscard]] std::expected<void, dovek_fs::io::IoError> write_json_result(std::FILE* out, const JsonResult& result);

}  // namespace velmora::cmd::exec_output

namespace velmora::cmd::exec {
using JsonTurnSink = exec_output::TextSink;
}

DOVEK_DECLARE_CODEC(velmora::cmd::exec_output::JsonResult);
