#include "dovek-tui/clipboard_paste.h"

#include "formats/url.h"
#include "text/ascii.h"
#include "text/shell_words.h"
#include "text/utf8.h"

namespace dovek_tui::clipboard_paste {

std::optional<std::string> windows_path(std::string_view t) {
  bool letter = (t.size() >= 3 && ((t[0] >= 'a' && t[0] <= 'z') || (t[0] >= 'A' && t[0] <= 'Z')) && t[1] == ':' &&
                 (t[2] == '/' || t[2] == '\\'));
  if (letter || t.starts_with("\\\\")) return std::string(t);
  return std::nullopt;
}

std::optional<std::string> normalize_pasted_path(std::string_view pasted) {
  std::string_view t = dovek_text::trim_white_space(pasted);
  std::string_view u = t;
  if (t.size() > 1 && ((t.front() == '\'' && t.back() == '\'') || (t.front() == '"' && t.back() == '"')))
    u = t.substr(1, t.size() - 2);
  if (auto url = dovek_formats::Url::parse(u)) {
    if (url->scheme() == "file") {
      const auto& host = url->host();
      // A file URL that names another host is no local path, so the result is none.
      if (host && !host->empty() && *host != "localhost") return std::nullopt;
      std::string path = url->path();
      if (!path.starts_with("/")) return std::nullopt;
      std::string out;
      for (const auto& seg : url->path_segments()) out += "/" + dovek_formats::percent_decode(seg);
      return out.empty() ? std::string("/") : out;
    }
  }
  if (auto w = windows_path(u)) return w;
  // Splits the text with its quotes still on: 'a b' is one word, while a b gives two and is
  // refused.
  auto words = dovek_text::split_shell_words(t);
  if (!words || words->size() != 1) return std::nullopt;
  return std::move(words->front());
}

}  // namespace dovek_tui::clipboard_paste
