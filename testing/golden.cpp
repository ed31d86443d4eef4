/*
 * Compares produced text with a stored golden file and explains a mismatch as a line diff.
 * matches_golden either rewrites the file or reads it back whole, and on a mismatch passes both
 * texts to unified_diff. That splits them into lines, finds an edit script and groups its
 * operations into hunks. The lines are views into the two texts, which must stay alive until the
 * diff is built.
 */
#include "testing/golden.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace dovek_testing {

namespace {

// Each piece keeps its newline, so "a\n" and "a" count as different lines. "a\nb" gives "a\n" and
// "b", and empty text gives no lines.
std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> lines;
  while (!s.empty()) {
    size_t nl = s.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(s);
      break;
    }
    lines.push_back(s.substr(0, nl + 1));
    s.remove_prefix(nl + 1);
  }
  return lines;
}

// One line of the diff: ' ' kept, '-' only in expected, '+' only in actual.
struct Op {
  char tag;
  // Both are set even when the op uses one: the other is the position reached in that text, which
  // the hunk headers read.
  size_t a, b;  // line indexes in expected and actual
};

// A longest-common-subsequence edit script; quadratic, which is plenty for golden files.
std::vector<Op> edit_script(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  const size_t n = a.size(), m = b.size();
  std::vector<uint32_t> lcs((n + 1) * (m + 1), 0);
  // Length of the common subsequence of a[i..] and b[j..]. Row n and column m stay 0 for the empty
  // tails, so the table fills from the end and the script is read forward.
  auto at = [&](size_t i, size_t j) -> uint32_t& { return lcs[i * (m + 1) + j]; };
  for (size_t i = n; i-- > 0;)
    for (size_t j = m; j-- > 0;) at(i, j) = a[i] == b[j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
  std::vector<Op> ops;
  size_t i = 0, j = 0;
  while (i < n || j < m) {
    // On a tie the removal goes first, so a replaced line comes out as '-' and then '+'.
    if (i < n && j < m && a[i] == b[j]) ops.push_back({' ', i++, j++});
    else if (i < n && (j == m || at(i + 1, j) >= at(i, j + 1))) ops.push_back({'-', i++, j});
    else ops.push_back({'+', i, j++});
  }
  return ops;
}

void append_line(std::string& out, char tag, std::string_view line) {
  out += tag;
  out += line;
  if (line.empty() || line.back() != '\n') out += "\n\\ No newline at end of file\n";
}

}  // namespace

std::filesystem::path source_dir() { return VELMORA_SOURCE_DIR; }

std::string unified_diff(std::string_view expected, std::string_view actual) {
  if (expected == actual) return {};
  const auto a = split_lines(expected), b = split_lines(actual);
  const auto ops = edit_script(a, b);
  constexpr size_t kContext = 3;
  std::string out = "--- expected\n+++ actual\n";
  size_t k = 0;
  while (k < ops.size()) {
    while (k < ops.size() && ops[k].tag == ' ') ++k;
    if (k == ops.size()) break;
    // A hunk: changes whose gaps of unchanged lines are at most twice the context.
    size_t begin = k >= kContext ? k - kContext : 0;
    size_t end = k;
    while (end < ops.size()) {
      size_t run = end;
      while (run < ops.size() && ops[run].tag == ' ') ++run;
      // Up to 6 unchanged lines are taken into the hunk, as 3 lines of context on either side
      // would leave none between; 7 or more close it after 3.
      if (run == ops.size() || run - end > 2 * kContext) {
        end = std::min(end + kContext, ops.size());
        break;
      }
      end = run + 1;
    }
    size_t a_count = 0, b_count = 0;
    for (size_t x = begin; x < end; ++x) {
      a_count += ops[x].tag != '+';
      b_count += ops[x].tag != '-';
    }
    // Lines count from 1, but a side with no lines in the hunk names the line before it: an empty
    // expected text gives -0,0.
    const size_t a_start = a_count ? ops[begin].a + 1 : ops[begin].a,
                 b_start = b_count ? ops[begin].b + 1 : ops[begin].b;
    out += "@@ -" + std::to_string(a_start) + "," + std::to_string(a_count) + " +" + std::to_string(b_start) + "," +
           std::to_string(b_count) + " @@\n";
    for (size_t x = begin; x < end; ++x) {
      const Op& op = ops[x];
      append_line(out, op.tag, op.tag == '+' ? b[op.b] : a[op.a]);
    }
    k = end;
  }
  return out;
}

::testing::AssertionResult matches_golden(const std::filesystem::path& path, std::string_view actual,
                                          const dovek_env::Environment& env) {
  const std::filesystem::path full = path.is_absolute() ? path : source_dir() / path;
  if (env.get("VELMORA_UPDATE_GOLDEN") == "1") {
    std::filesystem::create_directories(full.parent_path());
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out.write(actual.data(), static_cast<std::streamsize>(actual.size()));
    if (!out) return ::testing::AssertionFailure() << "could not write golden file " << full;
    return ::testing::AssertionSuccess();
  }
  std::ifstream in(full, std::ios::binary);
  if (!in) {
    return ::testing::AssertionFailure() << "golden file " << full
                                         << " is missing; run with VELMORA_UPDATE_GOLDEN=1 to create it";
  }
  std::ostringstream buf;
  // An empty file sets failbit on buf, but str() still gives the empty text to compare.
  buf << in.rdbuf();
  const std::string expected = buf.str();
  if (expected == actual) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "output differs from golden file " << full
                                       << " (VELMORA_UPDATE_GOLDEN=1 rewrites it):\n"
                                       << unified_diff(expected, actual);
}

}  // namespace dovek_testing
