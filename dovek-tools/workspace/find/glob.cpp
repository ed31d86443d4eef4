#include "dovek-tools/workspace/find/glob.h"

#include "text/utf8.h"

namespace dovek_tools::find {

namespace {

using Token = Glob::Token;

// Expands the first brace group, recursively; nested groups are refused.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> expand(std::string_view p) {
  size_t open = std::string_view::npos;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      ++i;
      continue;
    }
    if (p[i] == '[') {  // braces inside a class are literal
      size_t j = i + 1;
      if (j < p.size() && (p[j] == '!' || p[j] == '^')) ++j;
      if (j < p.size() && p[j] == ']') ++j;
      while (j < p.size() && p[j] != ']') ++j;
      i = j;
      continue;
    }
    if (p[i] == '{') {
      open = i;
      break;
    }
  }
  if (open == std::string_view::npos) return std::vector<std::string>{std::string(p)};
  std::vector<std::string> parts;
  std::string cur;
  size_t i = open + 1;
  for (; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      cur += c;
      cur += p[++i];
    } else if (c == '{') {
      return std::unexpected("nested alternate groups are not allowed");
    } else if (c == ',') {
      parts.push_back(std::move(cur));
      cur.clear();
    } else if (c == '}') {
      break;
    } else {
      cur += c;
    }
  }
  if (i >= p.size()) return std::unexpected("unclosed alternate group; missing '}'");
  parts.push_back(std::move(cur));
  std::vector<std::string> out;
  for (const auto& part : parts) {
    auto rest = expand(std::string(p.substr(0, open)) + part + std::string(p.substr(i + 1)));
    if (!rest) return rest;
    for (auto& r : *rest) out.push_back(std::move(r));
  }
  return out;
}

// `starts_component` / `ends_component`: whether the text just before / after `p` is a "/" or
// the pattern's own edge, which decides whether a "**" at either end is a whole component.
[[nodiscard]] std::expected<std::vector<Token>, std::string> tokenize(std::string_view p, bool starts_component = true,
                                                                      bool ends_component = true) {
  std::vector<Token> out;
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size()) return std::unexpected("dangling '\\'");
      out.push_back({Token::Literal, p[++i]});
    } else if (c == '?') {
      out.push_back({Token::Any});
    } else if (c == '*') {
      size_t j = i;
      while (j < p.size() && p[j] == '*') ++j;
      bool dbl = j - i >= 2;
      bool at_start = i == 0 ? starts_component : p[i - 1] == '/';
      bool at_end = j == p.size() ? ends_component : p[j] == '/';
      // A whole-component "**" spans directories whether or not "*" may cross "/": otherwise
      // "**/*.rs" would miss "main.rs" and "a/**/b" would miss "a/b".
      if (dbl && at_start && at_end) {
        if (j < p.size()) {  // "**/": zero or more directories
          out.push_back({Token::AnyDirs});
          j++;
        } else {
          out.push_back({Token::AnyPath});
        }
      } else {
        out.push_back({Token::Star});
      }
      i = j - 1;
    } else if (c == '[') {
      Token t{Token::Class};
      size_t j = i + 1;
      if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
        t.negated = true;
        ++j;
      }
      bool first = true;
      for (;; first = false) {
        if (j >= p.size()) return std::unexpected("unclosed character class; missing ']'");
        if (p[j] == ']' && !first) break;
        auto a = dovek_text::decode(p, j);
        j += a.len;
        char32_t lo = a.c, hi = a.c;
        if (j + 1 < p.size() && p[j] == '-' && p[j + 1] != ']') {
          auto b = dovek_text::decode(p, j + 1);
          hi = b.c;
          j += 1 + b.len;
          if (hi < lo) {
            std::string m = "invalid range; '";
            dovek_text::append_utf8(m, lo);
            m += "' > '";
            dovek_text::append_utf8(m, hi);
            return std::unexpected(m + "'");
          }
        }
        t.ranges.emplace_back(lo, hi);
      }
      out.push_back(std::move(t));
      i = j;
    } else {
      out.push_back({Token::Literal, c});
    }
  }
  return out;
}

// reach[j]: the text prefix of length j is matched by the tokens so far; the tokens are run from
// every reached prefix at once, so the cost is linear in tokens times text.
std::vector<char> advance(const std::vector<Token>& toks, std::string_view s, bool sep, std::vector<char> reach) {
  std::vector<char> next(s.size() + 1, 0);
  for (const Token& t : toks) {
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    switch (t.kind) {
      case Token::Literal:
        for (size_t j = 0; j < s.size(); ++j)
          if (reach[j] && s[j] == t.c) next[j + 1] = any = 1;
        break;
      case Token::Any:
      case Token::Class:
        for (size_t j = 0; j < s.size(); ++j) {
          if (!reach[j]) continue;
          auto d = dovek_text::decode(s, j);
          if (sep && d.c == '/') continue;
          bool ok = true;
          if (t.kind == Token::Class) {
            bool in = false;
            for (auto [lo, hi] : t.ranges) in = in || (d.c >= lo && d.c <= hi);
            ok = in != t.negated;
          }
          if (ok) next[j + d.len] = any = 1;
        }
        break;
      case Token::Star:
        for (size_t j = 0; j <= s.size(); ++j) {
          if (reach[j] || (j > 0 && next[j - 1] && !(sep && s[j - 1] == '/'))) next[j] = any = 1;
        }
        break;
      case Token::AnyPath:
        for (size_t j = 0; j <= s.size(); ++j)
          if (reach[j] || (j > 0 && next[j - 1])) next[j] = any = 1;
        break;
      case Token::AnyDirs: {  // empty, or anything that ends with "/"
        bool open = false;
        for (size_t j = 0; j <= s.size(); ++j) {
          if (reach[j]) open = true;
          if (!open) continue;
          next[j] = next[j] || reach[j];
          if (j < s.size() && s[j] == '/') next[j + 1] = 1;
          any = true;
        }
        break;
      }
    }
    std::swap(reach, next);
    if (!any) break;
  }
  return reach;
}

}  // namespace

namespace {

// Written out, every combination of brace choices is one alternative: a pattern of n groups of
// two would give 2^n of them. Up to this many they are expanded; beyond, the groups are matched
// in place, each piece of the pattern read on its own.
constexpr size_t kMaxExpanded = 256;

struct Piece {
  std::vector<std::string> choices;  // one for the text between groups
};

// The pattern cut at its brace groups, with the same errors as the expansion. `combinations`
// stops growing once it passes kMaxExpanded.
[[nodiscard]] std::expected<std::vector<Piece>, std::string> split_groups(std::string_view p, size_t& combinations) {
  std::vector<Piece> out;
  combinations = 1;
  std::string fixed;
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\') {
      fixed += c;
      if (i + 1 < p.size()) fixed += p[++i];
      continue;
    }
    if (c == '[') {  // braces inside a class are literal
      size_t j = i + 1;
      if (j < p.size() && (p[j] == '!' || p[j] == '^')) ++j;
      if (j < p.size() && p[j] == ']') ++j;
      while (j < p.size() && p[j] != ']') ++j;
      fixed.append(p.substr(i, std::min(j, p.size() - 1) - i + 1));
      i = j;
      continue;
    }
    if (c != '{') {
      fixed += c;
      continue;
    }
    out.push_back({{std::move(fixed)}});
    fixed.clear();
    Piece group;
    std::string cur;
    size_t j = i + 1;
    for (; j < p.size(); ++j) {
      char d = p[j];
      if (d == '\\' && j + 1 < p.size()) {
        cur += d;
        cur += p[++j];
      } else if (d == '{') {
        return std::unexpected("nested alternate groups are not allowed");
      } else if (d == ',') {
        group.choices.push_back(std::move(cur));
        cur.clear();
      } else if (d == '}') {
        break;
      } else {
        cur += d;
      }
    }
    if (j >= p.size()) return std::unexpected("unclosed alternate group; missing '}'");
    group.choices.push_back(std::move(cur));
    if (combinations <= kMaxExpanded) combinations *= group.choices.size();
    out.push_back(std::move(group));
    i = j;
  }
  out.push_back({{std::move(fixed)}});
  return out;
}

}  // namespace

std::expected<Glob, std::string> Glob::compile(std::string_view pattern, bool literal_separator) {
  Glob g;
  g.sep_ = literal_separator;
  size_t combinations = 0;
  auto pieces = split_groups(pattern, combinations);
  if (!pieces || combinations <= kMaxExpanded) {
    auto alts = expand(pattern);
    if (!alts) return std::unexpected(alts.error());
    std::vector<std::vector<Token>> piece;
    for (const auto& a : *alts) {
      auto toks = tokenize(a);
      if (!toks) return std::unexpected(toks.error());
      piece.push_back(std::move(*toks));
    }
    g.pieces_.push_back(std::move(piece));
    return g;
  }
  // A choice's neighbours are known only when they are fixed text.
  auto last_char = [&](size_t k) -> std::optional<char> {
    const Piece& q = (*pieces)[k];
    if (q.choices.size() == 1 && !q.choices[0].empty()) return q.choices[0].back();
    return std::nullopt;
  };
  auto first_char = [&](size_t k) -> std::optional<char> {
    const Piece& q = (*pieces)[k];
    if (q.choices.size() == 1 && !q.choices[0].empty()) return q.choices[0].front();
    return std::nullopt;
  };
  auto at_edge = [&](size_t from, size_t to) {  // pieces [from, to) are all empty fixed text
    for (size_t k = from; k < to; ++k)
      if ((*pieces)[k].choices.size() != 1 || !(*pieces)[k].choices[0].empty()) return false;
    return true;
  };
  const size_t n = pieces->size();
  for (size_t k = 0; k < n; ++k) {
    bool starts = at_edge(0, k) || (k > 0 && last_char(k - 1) == '/');
    bool ends = at_edge(k + 1, n) || (k + 1 < n && first_char(k + 1) == '/');
    std::vector<std::vector<Token>> piece;
    for (const auto& choice : (*pieces)[k].choices) {
      auto toks = tokenize(choice, starts, ends);
      if (!toks) return std::unexpected(toks.error());
      piece.push_back(std::move(*toks));
    }
    g.pieces_.push_back(std::move(piece));
  }
  return g;
}

bool Glob::matches(std::string_view path) const {
  std::vector<char> reach(path.size() + 1, 0);
  reach[0] = 1;
  for (const auto& piece : pieces_) {
    std::vector<char> next(path.size() + 1, 0);
    for (const auto& alt : piece) {
      auto got = advance(alt, path, sep_, reach);
      for (size_t j = 0; j < got.size(); ++j) next[j] = next[j] || got[j];
    }
    reach = std::move(next);
  }
  return reach[path.size()];
}

std::expected<std::optional<GlobSet>, std::string> compile_glob_set(const std::optional<std::string>& glob) {
  if (!glob || glob->empty()) return std::optional<GlobSet>();
  auto g = Glob::compile(*glob, /*literal_separator=*/false);
  if (!g) return std::unexpected(g.error());
  return std::optional<GlobSet>(GlobSet{std::move(*g)});
}

bool matches_any_glob(const GlobSet& set, std::string_view path) {
  for (const auto& g : set)
    if (g.matches(path)) return true;
  return false;
}

}  // namespace dovek_tools::find
