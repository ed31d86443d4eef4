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

[[nodiscard]] std::expected<std::vector<Token>, std::string> tokenize(std::string_view p) {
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
      bool at_start = i == 0 || p[i - 1] == '/';
      bool at_end = j == p.size() || p[j] == '/';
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

bool match_tokens(const std::vector<Token>& toks, std::string_view s, bool sep) {
  // reach[j]: the text prefix of length j is matched by the tokens so far.
  std::vector<char> reach(s.size() + 1, 0), next(s.size() + 1, 0);
  reach[0] = 1;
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
      case Token::AnyDirs:  // empty, or anything that ends with "/"
        for (size_t j = 0; j <= s.size(); ++j) {
          if (!reach[j]) continue;
          next[j] = any = 1;
          for (size_t k = j; k < s.size(); ++k)
            if (s[k] == '/') next[k + 1] = 1;
        }
        break;
    }
    if (!any) return false;
    std::swap(reach, next);
  }
  return reach[s.size()];
}

}  // namespace

std::expected<Glob, std::string> Glob::compile(std::string_view pattern, bool literal_separator) {
  auto alts = expand(pattern);
  if (!alts) return std::unexpected(alts.error());
  Glob g;
  for (const auto& a : *alts) {
    auto toks = tokenize(a);
    if (!toks) return std::unexpected(toks.error());
    g.alternatives_.push_back(std::move(*toks));
  }
  (void)literal_separator;
  g.sep_ = literal_separator;
  return g;
}

bool Glob::matches(std::string_view path) const {
  for (const auto& a : alternatives_)
    if (match_tokens(a, path, sep_)) return true;
  return false;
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
