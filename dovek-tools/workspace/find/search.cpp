/*
 * Scores paths against a fuzzy query and runs a file search that keeps the best matches. search
 * checks the root, compiles the glob and splits the query once, then gives walk a callback that
 * filters, scores and counts one entry at a time. A heap bounded by the limit holds the matches
 * kept so far, while a shared tally gathers errors, cancellation and cut-offs. Afterwards the heap
 * is put in ranked order and written as lines or JSON within a byte budget. A cancelled or
 * incomplete scan returns that same text inside its error.
 */
#include "dovek-tools/workspace/find/search.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <queue>

#include "dovek-tools/workspace/find/glob.h"
#include "fs/entry.h"
#include "fs/path.h"
#include "text/ascii.h"
#include "text/text.h"
#include "text/unicode_class.h"
#include "text/utf8.h"

namespace dovek_tools::find {

namespace fs = std::filesystem;

namespace {

// A backslash directly before a space makes that space part of the word; before another character
// it stays an ordinary backslash. Runs of spaces give no empty words.
std::vector<std::string> query_words(std::string_view q) {
  std::vector<std::string> words;
  std::string cur;
  for (size_t i = 0; i < q.size(); ++i) {
    if (q[i] == '\\' && i + 1 < q.size() && q[i + 1] == ' ') {
      cur += ' ';
      ++i;
    } else if (q[i] == ' ') {
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += q[i];
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

char32_t fold(char32_t c) {
  return c < 0x80 ? static_cast<char32_t>(dovek_text::ascii_lower(static_cast<char>(c))) : dovek_text::fold_case(c);
}

char32_t plain(char32_t c) { return c < 0x80 ? c : dovek_text::strip_accents(c); }

void chars_into(std::string_view s, std::vector<char32_t>& out) {
  out.clear();
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(fold(b));
      ++i;
      continue;
    }
    auto d = dovek_text::decode(s, i);
    out.push_back(fold(d.c));
    i += d.len;
  }
}

std::vector<char32_t> chars(std::string_view s) {
  std::vector<char32_t> out;
  chars_into(s, out);
  return out;
}

// One word against the path: the best of the shortest occurrences found by a forward then a
// backward scan; matches after "/" (or at the start) and after white space earn bonuses.
std::optional<uint32_t> word_score(const std::vector<char32_t>& w, const std::vector<char32_t>& p) {
  if (w.empty()) return 0;
  size_t k = 0, end = 0;
  for (size_t i = 0; i < p.size() && k < w.size(); ++i)
    if (p[i] == w[k] && ++k == w.size()) end = i;
  if (k < w.size()) return std::nullopt;
  // The forward scan gives the earliest end; walking back from it finds the latest start. For "ab"
  // in "aab" the end is 2 and the start is 1, not 0, so no gap is charged. The walk back cannot
  // pass 0, as the forward scan proved that the letters occur in order.
  size_t start = end;
  for (size_t j = w.size(); j-- > 0;) {
    while (p[start] != w[j]) --start;
    if (j > 0) --start;
  }
  int64_t score = 0;
  size_t wi = 0;
  bool prev_match = false;
  // For "ac" in "abc", a earns 16 + 9 at the start, b costs 3 as the first letter of a gap and c
  // earns 16, in all 38. Further letters of the same gap cost 1 each.
  for (size_t i = start; i <= end && wi < w.size(); ++i) {
    if (p[i] == w[wi]) {
      score += 16;
      char32_t before = i == 0 ? U'/' : p[i - 1];
      if (before == U'/') score += 9;
      else if (dovek_text::is_white_space(before)) score += 8;
      if (prev_match) score += 4;
      prev_match = true;
      ++wi;
    } else {
      score -= prev_match ? 3 : 1;
      prev_match = false;
    }
  }
  // Long gaps can push the sum to zero or below, which the unsigned result could not hold; a match
  // scores at least 1.
  return static_cast<uint32_t>(std::max<int64_t>(score, 1));
}

struct Ranked {
  std::string path;
  std::optional<uint32_t> score;
  bool dir;
};

// True when `a` ranks before `b`.
bool better(const Ranked& a, const Ranked& b) {
  if (a.score != b.score) {
    if (a.score && !b.score) return true;
    if (!a.score && b.score) return false;
    return *a.score > *b.score;
  }
  // Equal scores, or none without a pattern, fall back to the byte order of the path, so the
  // ranking does not depend on the order of the walk.
  return a.path < b.path;
}

std::string to_json_string(std::string_view s) { return "\"" + dovek_text::escape_json_string_contents(s) + "\""; }

}  // namespace

std::optional<uint32_t> fuzzy_score(std::string_view query, std::string_view path) {
  return FuzzyQuery(query).score(path);
}

FuzzyQuery::FuzzyQuery(std::string_view query) {
  for (const auto& text : query_words(query)) {
    Word w{.chars = chars(text)};
    // Tested on folded letters, because the path too is folded before its accents are stripped.
    w.plain = std::all_of(w.chars.begin(), w.chars.end(), [](char32_t c) { return plain(c) == c; });
    any_plain_ = any_plain_ || w.plain;
    words_.push_back(std::move(w));
  }
}

std::optional<uint32_t> FuzzyQuery::score(std::string_view path) {
  if (words_.empty()) return 0;
  chars_into(path, path_);
  if (any_plain_) {
    plain_path_.resize(path_.size());
    std::transform(path_.begin(), path_.end(), plain_path_.begin(), plain);
  }
  uint32_t total = 0;
  for (const auto& w : words_) {
    auto s = word_score(w.chars, w.plain ? plain_path_ : path_);
    // All words must match, but in any order and with overlap allowed, since each is scored
    // against the whole path.
    if (!s) return std::nullopt;
    total += *s;
  }
  return total;
}

std::expected<std::string, FindError> search(const SearchContext& ctx, const FindArgs& args) {
  auto root = ctx.policy.resolve_read(args.path);
  if (!root) return std::unexpected(FindError{FindError::Path{std::move(root.error())}});
  if (auto st = dovek_fs::file::status(*root); !st || !S_ISDIR(st->st_mode))
    return std::unexpected(FindError{FindError::NotADir{args.path}});
  auto globs = compile_glob_set(args.glob);
  if (!globs) return std::unexpected(FindError{FindError::BadGlob{*args.glob, globs.error()}});
  size_t limit = std::clamp<uint32_t>(args.limit, kMinLimit, kMaxLimit);
  // Read once: its words and the buffers a path is scored in serve every entry.
  std::optional<FuzzyQuery> query;
  // An empty pattern leaves query unset, so entries carry no score and the JSON omits the field.
  if (args.pattern && !args.pattern->empty()) query.emplace(*args.pattern);

  ScanStats tally;
  uint64_t scanned = 0, matches = 0;
  auto cmp = [](const Ranked& a, const Ranked& b) { return better(a, b); };  // top = worst kept
  std::priority_queue<Ranked, std::vector<Ranked>, decltype(cmp)> heap(cmp);
  auto timer = std::chrono::steady_clock::now();
  auto count_error = [&](std::string text) {
    ++tally.error_count;
    if (tally.first_error.empty()) tally.first_error = std::move(text);
  };
  WalkOptions wo{args.hidden, args.respect_gitignore, std::nullopt,
                 args.respect_gitignore ? ctx.global_excludes : std::nullopt};
  walk(*root, wo, [&](const WalkEntry& e) {
    // Returning false ends the walk; returning true goes on, and for a folder lets walk descend
    // into it.
    if (ctx.cancel.is_cancelled() || (ctx.stop && ctx.stop->load())) {
      tally.cancelled = true;
      return false;
    }
    if (scanned >= kScanLimit) {
      tally.limit_reached = true;
      return false;
    }
    ++scanned;
    auto now = std::chrono::steady_clock::now();
    if (now - timer >= std::chrono::milliseconds(250)) {
      if (ctx.progress) ctx.progress->send("Searching: " + std::to_string(scanned - 1) + " entries scanned");
      timer = now;
    }
    if (e.error) {
      count_error(*e.error);
      return true;
    }
    if (e.ignore_error) count_error(*e.ignore_error);
    // The root is visited first, at depth 0, and is no result. This test follows the error checks
    // because walk also reports a failure to open the root at depth 0.
    if (e.depth == 0) return true;
    if (e.type == EntryType::Unknown) {
      count_error("entry has no file type");
      return true;
    }
    if (e.type != EntryType::File && e.type != EntryType::Dir) return true;
    bool dir = e.type == EntryType::Dir;
    // A folder dropped here or by the glob still returns true, so that files below it can match.
    if ((args.kind == FindKind::File && dir) || (args.kind == FindKind::Dir && !dir)) return true;
    if (*globs) {
      // The glob sees the path below the search root, while the shown and scored path is relative
      // to the workspace: with root docs, docs/b.txt is globbed as b.txt.
      fs::path rel = dovek_fs::path::starts_with_components(e.path, *root) ? e.path.lexically_relative(*root) : e.path;
      if (!matches_any_glob(**globs, rel.native())) return true;
    }
    const fs::path& ws = ctx.policy.root();
    std::string display = dovek_fs::path::starts_with_components(e.path, ws)
                              ? (e.path == ws ? std::string() : e.path.lexically_relative(ws).native())
                              : e.path.native();
    if (!dovek_text::is_valid_utf8(display) || display.size() > 4096) {
      count_error("entry path exceeds 4 KiB or is not UTF-8; use a narrower root or shell for byte paths");
      return true;
    }
    // The workspace folder itself, met when the search starts above it, has no relative path to
    // show.
    if (display.empty()) return true;
    std::optional<uint32_t> score;
    if (query) {
      score = query->score(display);
      if (!score) return true;
    }
    // Provisional because a better match found later can push this one out of the heap.
    if (ctx.progress && matches < limit)
      ctx.progress->send("Found (provisional): " + dovek_text::escape_json_string_contents(display));
    ++matches;
    Ranked r{std::move(display), score, dir};
    // When full, a new match replaces the worst kept one if it ranks before it. With limit 2 and
    // a/c, a.txt, b arriving, b ranks after a/c and is dropped.
    if (heap.size() < limit) heap.push(std::move(r));
    else if (better(r, heap.top())) {
      heap.pop();
      heap.push(std::move(r));
    }
    return true;
  });
  tally.omitted = matches > limit;
  std::vector<Ranked> kept;
  while (!heap.empty()) {
    kept.push_back(heap.top());
    heap.pop();
  }
  std::reverse(kept.begin(), kept.end());

  bool incomplete = tally.cancelled || tally.limit_reached || tally.error_count > 0;
  std::string out;
  if (args.output == FindOutput::Paths) {
    size_t used = 0;
    for (const auto& r : kept) {
      std::string line = dovek_text::escape_json_string_contents(r.path) + "\n";
      // Stops at the first line that does not fit, so the output is an unbroken head of the
      // ranking.
      if (used + line.size() > kEntriesBudget) {
        tally.omitted = true;
        break;
      }
      out += line;
      used += line.size();
    }
    // An interrupted or cut-off scan cannot claim that nothing matches.
    if (out.empty() && !incomplete && !tally.omitted) out = "[no matches]\n";
    if (auto note = incomplete_scan_note(tally, "matches")) out += "\n[" + *note + "]\n";
  } else {
    std::string arr = "[";
    bool first = true;
    for (const auto& r : kept) {
      std::string obj = "{\"path\":" + to_json_string(r.path) + ",\"kind\":\"" + (r.dir ? "dir" : "file") + "\"";
      if (r.score) obj += ",\"score\":" + std::to_string(*r.score);
      obj += "}";
      obj = dovek_text::escape_space_separators(obj);
      std::string piece = (first ? "" : ",") + obj;
      if (arr.size() + piece.size() > kEntriesBudget) {
        tally.omitted = true;
        break;
      }
      arr += piece;
      first = false;
    }
    arr += "]";
    // Built after the loop, which may still have set omitted.
    auto note = incomplete_scan_note(tally, "matches");
    out = "{\"entries\":" + arr + ",\"truncated\":" + (tally.omitted ? "true" : "false") +
          ",\"incomplete\":" + (incomplete ? "true" : "false") +
          ",\"notice\":" + (note ? to_json_string(*note) : "null") + "}";
  }
  if (tally.cancelled) return std::unexpected(FindError{FindError::Cancelled{std::move(out)}});
  if (incomplete) return std::unexpected(FindError{FindError::Incomplete{std::move(out)}});
  return out;
}

}  // namespace dovek_tools::find
