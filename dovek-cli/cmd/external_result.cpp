/*
 * Builds the JSON result line of an external run through the record codec.
 */
#include "dovek-cli/cmd/external_result.h"

#include "formats/record.h"
#include "text/utf8.h"

namespace velmora::cmd::external_result {

constexpr auto describe(dovek_formats::tag_t<JsonResult>) {
  using namespace dovek_formats;
  using T = JsonResult;
  // The two optional keys are written as null when empty, so every line has the same five keys.
  return record<T>("ExternalJsonResult", req("backend", &T::backend), opt("model", &T::model, kWriteNull),
                   opt("session_id", &T::session_id, kWriteNull), req("stopped_early", &T::stopped_early),
                   req("text", &T::text));
}

}  // namespace velmora::cmd::external_result

DOVEK_DEFINE_RECORD_CODEC(velmora::cmd::external_result::JsonResult);

namespace velmora::cmd::external_result {

std::optional<std::string> reported_model(const std::optional<SessionSettings>& settings_at_end) {
  if (!settings_at_end) return std::nullopt;
  return settings_at_end->model;
}

std::string json_result_line(const JsonResult& result) {
  // Only text that is not valid UTF-8 costs a copy and a repair: "a" followed by byte 0xFF becomes
  // "a" and U+FFFD. The other strings are not checked.
  if (!dovek_text::is_valid_utf8(result.text)) {
    JsonResult valid = result;
    valid.text = dovek_text::lossy_utf8(result.text);
    return dovek_formats::to_json(valid) + "\n";
  }
  return dovek_formats::to_json(result) + "\n";
}

}  // namespace velmora::cmd::external_result
