/*
 * Builds the text block for one shell run, with the command and the output each shortened in the
 * middle to its own byte limit. context_text puts the block together, calling truncate_middle for
 * the two long texts and status_word for the status attribute.
 */
#include "dovek-core/user_shell.h"

#include "text/utf8.h"

namespace dovek_core::user_shell {

std::string truncate_middle(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // The marker is 19 bytes, so a limit of 8192 leaves 8173 bytes for text: at most 4086 for the
  // head, the rest for the tail. A limit below 19 gives a budget of 0, and the result is the
  // marker alone.
  size_t budget = limit >= kTruncationMarker.size() ? limit - kTruncationMarker.size() : 0;
  size_t head = dovek_text::floor_char_boundary(text, budget / 2);
  size_t tail_len = budget - head;
  size_t start = dovek_text::ceil_char_boundary(text, text.size() - tail_len);
  std::string out;
  out.reserve(limit);
  out.append(text.substr(0, head));
  out.append(kTruncationMarker);
  out.append(text.substr(start));
  return out;
}

std::string_view status_word(dovek_session_store::format::UserShellStatus status) {
  using S = dovek_session_store::format::UserShellStatus;
  switch (status) {
    case S::Incomplete:
      return "incomplete";
    case S::Completed:
      return "completed";
    case S::Failed:
      return "failed";
    case S::Cancelled:
      return "cancelled";
    case S::TimedOut:
      return "timed_out";
  }
  return "incomplete";
}

std::string context_text(const dovek_session_store::format::UserShellExecution& run) {
  std::string out = "<user_shell_command>\n<command>\n";
  out += truncate_middle(run.command, kCommandLimit);
  out += "\n</command>\n<result status=\"";
  out += status_word(run.status);
  out += "\" exit_code=\"";
  out += run.exit_code ? std::to_string(*run.exit_code) : std::string("none");
  out += "\">\n";
  out += truncate_middle(run.output, kOutputLimit);
  out += "\n</result>\n</user_shell_command>";
  return out;
}

}  // namespace dovek_core::user_shell
