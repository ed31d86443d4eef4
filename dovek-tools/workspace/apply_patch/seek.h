#pragma once

// Finding a hunk's lines in a file: exact comparison first, then ever more lenient ones, the last
// of which compares lines with their typographic punctuation made plain.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovek_tools::apply_patch::seek {

// The line without its surrounding Unicode white space, with typographic spaces, dashes and
// quotes replaced by their ASCII forms (U+2000, U+2001 and zero-width characters stay).
std::string normalize_line(std::string_view line);

// The first position where `pattern` matches `lines` from `start` (at the end only with
// `eof`), trying exact, trailing-space, trimmed and normalised comparisons.
std::optional<size_t> seek_sequence(const std::vector<std::string>& lines, const std::vector<std::string>& pattern,
                                    size_t start, bool eof);

// The search of `seek_sequence` for many patterns in one file: each comparison's form of the file
// is built once, when first needed, and indexes where each line is, so a pattern that does not
// match in a strict pass costs little rather than a walk to the end of the file. The first
// `near` positions after a search's start are tried directly, before any index is built. It
// refers to `lines`, which must outlive it unchanged.
class Lines {
 public:
  static constexpr size_t kNear = 256;
  explicit Lines(const std::vector<std::string>& lines, size_t near = kNear);
  ~Lines();
  Lines(const Lines&) = delete;
  Lines& operator=(const Lines&) = delete;

  std::optional<size_t> seek(const std::vector<std::string>& pattern, size_t start, bool eof);

 private:
  struct Pass;
  const Pass& pass(size_t i);
  std::optional<size_t> seek_in(size_t pass, const std::vector<std::string>& pattern, size_t first, size_t last);

  const std::vector<std::string>& lines_;
  const size_t near_;
  std::unique_ptr<Pass> passes_[4];
};

}  // namespace dovek_tools::apply_patch::seek
