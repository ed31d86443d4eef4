#include "dovek-tools/workspace/shell/output.h"

#include "dovek-tools/codec_support.h"
#include "formats/record.h"

namespace dovek_tools::shell {

constexpr auto describe(dovek_formats::tag_t<ShellToolOutput>) {
  using namespace dovek_formats;
  using O = ShellToolOutput;
  return record<O>("ShellToolOutput", opt("shell_command", &O::shell_command, kWriteNull), req("content", &O::content),
                   req("ui_hidden_suffix_lines", &O::ui_hidden_suffix_lines));
}

std::string shell_result_json(ShellToolOutput output) {
  std::string out;
  out.reserve(output.content.size() + 64);
  dovek_formats::Writer w(out);
  w.begin_object();
  w.key("content");
  w.string(output.content);
  w.key("shell_command");
  if (output.shell_command) dovek_formats::write(w, *output.shell_command);
  else w.null();
  w.key("ui_hidden_suffix_lines");
  w.u64(output.ui_hidden_suffix_lines);
  w.end_object();
  return out;
}

std::expected<ShellToolOutput, dovek_formats::ReadError> read_shell_tool_output(std::string_view text) {
  return dovek_formats::from_json<ShellToolOutput>(text);
}

}  // namespace dovek_tools::shell

DOVEK_DEFINE_RECORD_CODEC(dovek_tools::shell::ShellToolOutput);
