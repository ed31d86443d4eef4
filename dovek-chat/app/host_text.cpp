/*
 * Turns raw outside text into values the chat can use: the trimmed output of a git command, a
 * display text without control characters, and the filter names in a git config listing. The three
 * routines share no state, and git_output alone starts a process.
 */
#include "dovek-chat/app/host_text.h"

#include <algorithm>

#include "env/environment.h"
#include "process/git.h"
#include "text/utf8.h"

namespace dovek_chat::app::host_text {

std::optional<std::string> git_output(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                      const dovek_env::Environment& env) {
  // The folder option stands before the caller's arguments because git reads it ahead of the
  // subcommand.
  std::vector<std::string> all = {"-C", folder.string()};
  all.insert(all.end(), args.begin(), args.end());
  auto ran = dovek_process::git::run_blocking(
      {.args = std::move(all), .env = env, .search = dovek_process::Search::Path, .own_process_group = false});
  // Success with no output gives an empty string, not none.
  if (!ran || !ran->status.success()) return std::nullopt;
  const std::string& out = ran->out;
  return std::string(dovek_text::trim_white_space(dovek_text::lossy_utf8(out)));
}

}  // namespace dovek_chat::app::host_text

namespace dovek_chat::app::plugins::integrations {

std::string sanitize_text(std::string_view text) {
  std::string out;
  size_t kept = 0;
  for (size_t i = 0; i < text.size() && kept < kSanitizedMaxChars;) {
    auto d = dovek_text::decode(text, i);
    // The position moves on before the skip below; otherwise a control character would be decoded
    // forever. Skipped characters don't count towards the limit, which is in characters, not
    // bytes.
    i += d.len;
    if (d.c < 32 || (d.c >= 127 && d.c < 160)) continue;
    dovek_text::append_utf8(out, d.c);
    ++kept;
  }
  return out;
}

}  // namespace dovek_chat::app::plugins::integrations

namespace dovek_chat::app {

std::vector<std::string> git_filter_names(std::string_view output) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start < output.size()) {
    // A last entry without a closing NUL ends at the end of the output; start then passes the size
    // and the loop stops.
    size_t end = std::min(output.find('\0', start), output.size());
    std::string_view entry = output.substr(start, end - start);
    start = end + 1;
    // An entry is the key, then a line break and the value unless only names were asked for.
    entry = entry.substr(0, entry.find('\n'));
    if (entry.size() < 6) continue;
    // "filter.lfs.clean" has 16 characters, so dropping 6 leaves "filter.lfs". A filter with both
    // keys is listed twice.
    if (entry.ends_with(".clean")) names.emplace_back(entry.substr(0, entry.size() - 6));
    else if (entry.ends_with(".process")) names.emplace_back(entry.substr(0, entry.size() - 8));
  }
  return names;
}

}  // namespace dovek_chat::app
