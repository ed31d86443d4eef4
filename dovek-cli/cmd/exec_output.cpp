/*
 * Gathers a turn's answer text and writes the finished result as one JSON line: the sink appends
 * to a buffer it does not own, so that buffer must outlive it, and write_json_result encodes the
 * line before it takes the stream's lock.
 */
#include "dovek-cli/cmd/exec_output.h"

#include <cerrno>

#include "dovek-cli/cmd/exec_printer.h"
#include "formats/record.h"
#include "text/utf8.h"
#include "velmora-program/standard_output.h"

namespace velmora::cmd::exec_output {

constexpr auto describe(dovek_formats::tag_t<JsonResult>) {
  using namespace dovek_formats;
  using T = JsonResult;
  return record<T>("JsonResult", opt("session_id", &T::session_id, kWriteNull), req("model", &T::model),
                   req("text", &T::text), req("stopped_early", &T::stopped_early));
}

void TextSink::emit(dovek_core::session::turn_events::TurnEvent event) {
  if (auto* delta = std::get_if<dovek_core::session::turn_events::AssistantText>(&event)) text_ += delta->text;
}

std::string json_result_line(const JsonResult& result) {
  // A model's text is UTF-8 as the gateway's JSON decodes it; anything else still gives a valid line.
  if (!dovek_text::is_valid_utf8(result.text)) {
    JsonResult valid = result;
    valid.text = dovek_text::lossy_utf8(result.text);
    // The repaired copy passes the check, so this recursion goes one level deep.
    return json_result_line(valid);
  }
  return dovek_formats::to_json(result) + "\n";
}

std::expected<void, dovek_fs::io::IoError> write_json_result(std::FILE* out, const JsonResult& result) {
  std::string line = json_result_line(result);
  flockfile(out);
  // Cleared so that a stale value is not reported; a failure that sets none becomes EIO below.
  errno = 0;
  bool ok = std::fwrite(line.data(), 1, line.size(), out) == line.size();
  // The flush runs even after a short write, and errno is saved before unlocking can change it.
  ok = std::fflush(out) == 0 && ok;
  int err = errno;
  funlockfile(out);
  if (!ok) {
    velmora_program::standard_output::note_failure(out, err);
    return std::unexpected(dovek_fs::io::IoError::from_errno(err != 0 ? err : EIO));
  }
  return {};
}

}  // namespace velmora::cmd::exec_output

DOVEK_DEFINE_RECORD_CODEC(velmora::cmd::exec_output::JsonResult);
