/*
 * Splits in one pass over the bytes: cur gathers the current word across bare and quoted parts, so
 * a'b'"c" gives the single word abc, and a blank outside quotes ends it.
 */
#include "text/shell_words.h"

namespace dovek_text {

std::optional<std::vector<std::string>> split_shell_words(std::string_view s) {
  std::vector<std::string> words;
  std::string cur;
  // Tracked apart from cur because '' is a word although it adds no character.
  bool in_word = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(std::move(cur));
      cur.clear();
      in_word = false;
    } else if (c == '\\') {
      if (++i >= s.size()) return std::nullopt;
      if (s[i] != '\n') {
        cur += s[i];
        in_word = true;
      }
    } else if (c == '\'') {
      size_t close = s.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      cur.append(s.substr(i + 1, close - i - 1));
      i = close;
      in_word = true;
    } else if (c == '"') {
      in_word = true;
      for (++i;; ++i) {
        if (i >= s.size()) return std::nullopt;
        if (s[i] == '"') break;
        // Before any other character the backslash is kept: "\x" yields \x, but "\"" yields a lone
        // quote.
        if (s[i] == '\\' && i + 1 < s.size() && std::string_view("$`\"\\\n").find(s[i + 1]) != std::string_view::npos) {
          if (s[++i] != '\n') cur += s[i];
        } else {
          cur += s[i];
        }
      }
    } else {
      cur += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(cur));
  return words;
}

}  // namespace dovek_text
