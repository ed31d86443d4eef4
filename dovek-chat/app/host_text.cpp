#include "dovek-chat/app/host_text.h"

#include <algorithm>

#include "env/environment.h"
#include "process/child.h"
#include "process/drain.h"
#include "text/utf8.h"

namespace velmora::cmd::chat_dispatcher {

std::optional<std::string> git_output(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                      const dovek_env::Environment& env) {
  dovek_process::Spec spec;
  spec.program = "git";
  spec.args = {"-C", folder.string()};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.env = env;
  spec.search = dovek_process::Search::Path;
  spec.path = env.get("PATH").value_or("");
  auto child = dovek_process::spawn(spec);
  if (!child) return std::nullopt;
  std::string out, err;
  auto drained = dovek_process::drain((*child)->out, (*child)->err, out, err);
  (*child)->out = dovek_fs::file::Fd();
  (*child)->err = dovek_fs::file::Fd();
  int status = (*child)->wait();
  if (!drained || status == -1 || !dovek_process::ExitStatus{status}.success()) return std::nullopt;
  return std::string(dovek_text::trim_white_space(dovek_text::lossy_utf8(out)));
}

}  // namespace velmora::cmd::chat_dispatcher

namespace velmora::cmd::chat_dispatcher::integrations {

std::string sanitize_text(std::string_view text) {
  std::string out;
  size_t kept = 0;
  for (size_t i = 0; i < text.size() && kept < kSanitizedMaxChars;) {
    auto d = dovek_text::decode(text, i);
    i += d.len;
    if (d.c < 32 || (d.c >= 127 && d.c < 160)) continue;
    dovek_text::append_utf8(out, d.c);
    ++kept;
  }
  return out;
}

}  // namespace velmora::cmd::chat_dispatcher::integrations

namespace velmora {

std::vector<std::string> git_filter_names(std::string_view output) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = std::min(output.find('\0', start), output.size());
    std::string_view entry = output.substr(start, end - start);
    start = end + 1;
    // An entry is the key, then a line break and the value unless only names were asked for.
    entry = entry.substr(0, entry.find('\n'));
    if (entry.size() < 6) continue;
    if (entry.ends_with(".clean")) names.emplace_back(entry.substr(0, entry.size() - 6));
    else if (entry.ends_with(".process")) names.emplace_back(entry.substr(0, entry.size() - 8));
  }
  return names;
}

}  // namespace velmora
