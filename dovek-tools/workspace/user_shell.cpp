#include "dovek-tools/workspace/user_shell.h"

#include "text/utf8.h"

namespace dovek_tools::user_shell {

using dovek_session_store::format::UserShellStatus;
using shell_process::ShellRunState;

std::optional<std::string> latest_line(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  while (true) {
    size_t nl = text.rfind('\n');
    std::string_view line = nl == std::string_view::npos ? text : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string_view t = dovek_text::trim_white_space(line);
    if (!t.empty()) {
      std::string out(dovek_text::first_chars(t, 120));
      if (out.size() < t.size()) out += "\xE2\x80\xA6";
      return out;
    }
    if (nl == std::string_view::npos) return std::nullopt;
    text = text.substr(0, nl);
  }
}

UserShellRecord execution(std::string command, const shell_process::RunResult& answer) {
  UserShellRecord r;
  r.command = std::move(command);
  if (!answer) {
    r.output = answer.error().message();
    r.status = UserShellStatus::Failed;
    return r;
  }
  r.output = answer->content;
  switch (answer->state.kind) {
    case ShellRunState::Exited:
      r.status = answer->success ? UserShellStatus::Completed : UserShellStatus::Failed;
      r.exit_code = answer->state.exit_code;
      break;
    case ShellRunState::Running:
      r.status = UserShellStatus::Failed;
      break;
    case ShellRunState::DeadlineExceeded:
      r.status = UserShellStatus::TimedOut;
      break;
    default:
      r.status = UserShellStatus::Cancelled;
      break;
  }
  return r;
}

}  // namespace dovek_tools::user_shell
