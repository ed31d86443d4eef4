/*
 * Splits a Markdown text at two whole-line headings and works on the bytes between them. parse
 * turns a text into three offsets; the const edit methods join slices cut at those offsets and
 * hand the result back to parse, so an edit that upsets the heading layout comes back as an error
 * and the old value stays as it was. Lines, blocks and topics come from one line walker and are
 * carried as offsets or views into the scanned string, so they hold only while that string lives
 * unchanged. The ids that topic matching returns can be passed on to remove_topics_citing.
 */
#include "memory/curated.h"

#include <algorithm>

#include "memory/files.h"
#include "text/text.h"
#include "text/utf8.h"

namespace dovek_memory::curated {

namespace {

// Compared with a whole line after its line ends are stripped, so the constant must hold no "\n".
constexpr std::string_view kPinnedHeading = "## Pinned";
constexpr std::string_view kLearnedHeading = "## Learned";
constexpr std::string_view kTopicHeading = "### ";
constexpr std::string_view kSourcesPrefix = "Sources: ";
// A marker that may stand in a sources list beside real ids; it is skipped there and does not
// count as a source.
constexpr std::string_view kExistingLearned = "existing-learned";

// A line from `start` up to and including its "\n" (or the end of the text).
struct Line {
  size_t start;
  size_t end;
};

// The lines of `s` in order, each passed to `f`; `f` returns false to stop.
template <class F>
void for_each_line(std::string_view s, F&& f) {
  // Empty text gives no call at all. "a\nb" gives {0,2} and {2,3}: the last line needs no "\n",
  // and the ranges join up without gaps.
  for (size_t start = 0; start < s.size();) {
    size_t nl = s.find('\n', start);
    size_t end = nl == std::string_view::npos ? s.size() : nl + 1;
    if (!f(Line{start, end})) return;
    start = end;
  }
}

// The line without every carriage return and line feed at its end.
std::string_view without_line_ends(std::string_view line) {
  size_t n = line.size();
  while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) --n;
  return line.substr(0, n);
}

// Without the "\n" and one "\r" before it.
std::string_view without_one_line_end(std::string_view line) {
  // Takes off at most one "\r", so "x\r\r\n" becomes "x\r" here, while the two other helpers give
  // "x".
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// Without the "\n" and every "\r" before it.
std::string_view without_newline_and_returns(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  while (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// When problem is set, line is only a zeroed placeholder, so callers test problem first.
struct HeadingFound {
  Line line;
  std::optional<std::string> problem;  // set: missing or duplicate
};

HeadingFound find_heading(std::string_view text, std::string_view heading) {
  std::optional<Line> found;
  bool duplicate = false;
  for_each_line(text, [&](Line l) {
    // Only line ends are ignored. "## Pinned\r\n" is the heading, but "## Pinned " or an indented
    // one is ordinary text. Markdown code fences are not tracked, so a heading inside one counts
    // too.
    if (without_line_ends(text.substr(l.start, l.end - l.start)) != heading) return true;
    if (found) {
      duplicate = true;
      return false;
    }
    found = l;
    return true;
  });
  if (duplicate) return {Line{}, "duplicate " + std::string(heading) + " heading"};
  if (!found) return {Line{}, "missing " + std::string(heading) + " heading"};
  return {*found, std::nullopt};
}

MemoryError malformed(std::string detail) { return MemoryError::MalformedCurated{std::move(detail)}; }

// The blocks (maximal runs of non-blank lines) of `s`, as ranges of `s`.
std::vector<Line> blocks_of(std::string_view s) {
  std::vector<Line> blocks;
  std::optional<Line> open;
  for_each_line(s, [&](Line l) {
    if (dovek_text::is_blank(s.substr(l.start, l.end - l.start))) {
      // A blank line closes the open block and belongs to none, so removing a block leaves the
      // blank lines around it in place.
      if (open) blocks.push_back(*open);
      open.reset();
    } else if (open) {
      open->end = l.end;
    } else {
      open = l;
    }
    return true;
  });
  // The last block may run to the end of the text with no blank line to close it.
  if (open) blocks.push_back(*open);
  return blocks;
}

// The entry is taken as given, so its own outer spaces count: "use tabs " does not match a block
// "use tabs\n". The line test strips only line ends from the block, which lets one line of a
// longer block name the whole block.
bool block_matches_entry(std::string_view block, std::string_view entry) {
  if (block == entry || dovek_text::trim_white_space(block) == entry) return true;
  bool found = false;
  for_each_line(block, [&](Line l) {
    found = without_newline_and_returns(block.substr(l.start, l.end - l.start)) == entry;
    return !found;
  });
  return found;
}

bool is_source_id(std::string_view s) {
  // Upper and lower case digits both pass and the case is kept, so later comparisons of ids are
  // case sensitive.
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// The ids of a sources line's list, or none when the list names no valid source.
std::optional<std::vector<std::string_view>> parse_source_list(std::string_view list) {
  std::vector<std::string_view> ids;
  for (size_t start = 0;;) {
    size_t comma = list.find(',', start);
    // Without a further comma the count is npos, which takes the rest of the list. An empty piece,
    // such as the one after a trailing comma, is no valid id and rejects the whole list.
    std::string_view piece =
        dovek_text::trim_white_space(list.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (piece != kExistingLearned) {
      if (!is_source_id(piece)) return std::nullopt;
      ids.push_back(piece);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // A list made up only of "existing-learned" ends here with no ids and counts as naming no
  // source.
  if (ids.empty()) return std::nullopt;
  return ids;
}

}  // namespace

std::expected<CuratedMemory, MemoryError> CuratedMemory::parse(std::string text) {
  // The order of the checks decides which error is reported: a text that lacks both the title and
  // the Pinned heading is reported as missing the heading.
  HeadingFound pinned = find_heading(text, kPinnedHeading);
  if (pinned.problem) return std::unexpected(malformed(std::move(*pinned.problem)));
  HeadingFound learned = find_heading(text, kLearnedHeading);
  if (learned.problem) return std::unexpected(malformed(std::move(*learned.problem)));
  if (pinned.line.start >= learned.line.start) return std::unexpected(malformed("Pinned must appear before Learned"));
  if (!text.starts_with("# Memory\n") && !text.starts_with("# Memory\r\n")) {
    return std::unexpected(malformed("missing # Memory title"));
  }
  // The found lines are offsets, not views, so they stay right after the text is moved into the
  // new value.
  return CuratedMemory(std::move(text), pinned.line.end, learned.line.start, learned.line.end);
}

// The result is dereferenced unchecked, so kTemplate must stay a text that parse accepts.
CuratedMemory CuratedMemory::fresh() { return *parse(std::string(kTemplate)); }

std::expected<CuratedMemory, MemoryError> CuratedMemory::append_pinned(std::string_view entry) const {
  std::string_view trimmed = dovek_text::trim_white_space(entry);
  if (trimmed.empty()) return std::unexpected(MemoryError::EmptyEntry{});
  // The limit applies to the trimmed entry; white space around it does not count.
  if (trimmed.size() > files::kEntryLimit) return std::unexpected(MemoryError::EntryTooLarge{files::kEntryLimit});
  // MEMORY.md is Markdown text that recall, search and the model read back; a NUL byte has no place
  // in it and would reach every prompt the pinned section is put into.
  if (trimmed.find('\0') != std::string_view::npos)
    return std::unexpected(MemoryError::Io{
        dovek_fs::io::IoError::custom(dovek_fs::io::ErrorKind::InvalidInput, "memory entry contains a NUL byte")});
  // Only the missing part of the blank line is added: text ending in "\n\n" gets nothing, and "use
  // tabs\n" gets one "\n". After "\r\n" one "\n" is added as well, since the test looks for
  // "\n\n".
  std::string out = text_.substr(0, learned_heading_start_);
  if (!out.ends_with("\n\n")) {
    if (!out.ends_with('\n')) out += '\n';
    out += '\n';
  }
  out += trimmed;
  out += "\n\n";
  out.append(text_, learned_heading_start_);
  // Parsing again is what refuses an entry that has a heading of its own as a line: the text would
  // then hold that heading twice.
  return parse(std::move(out));
}

std::expected<CuratedMemory, MemoryError> CuratedMemory::replace_learned(std::string_view learned) const {
  std::string out = text_.substr(0, learned_body_start_);
  // "## Learned" may be the last line with no "\n"; without this the new body would run into the
  // heading.
  if (!out.ends_with('\n')) out += '\n';
  std::string_view trimmed = dovek_text::trim_white_space(learned);
  if (!trimmed.empty()) {
    out += '\n';
    out += trimmed;
    out += '\n';
  }
  return parse(std::move(out));
}

std::expected<CuratedMemory::Edit, MemoryError> CuratedMemory::remove_matching_block(std::string_view entry) const {
  if (dovek_text::is_blank(entry)) return std::unexpected(MemoryError::EmptyEntry{});
  // The size is that of the untrimmed entry, unlike in append_pinned.
  if (entry.size() > files::kEntryLimit) return std::unexpected(MemoryError::EntryTooLarge{files::kEntryLimit});
  std::optional<Line> match;
  // The sections are searched apart, so the two heading lines can never be part of a removed
  // block.
  const std::pair<size_t, size_t> sections[] = {{pinned_body_start_, learned_heading_start_},
                                                {learned_body_start_, text_.size()}};
  for (auto [from, to] : sections) {
    std::string_view body = std::string_view(text_).substr(from, to - from);
    for (Line b : blocks_of(body)) {
      if (!block_matches_entry(body.substr(b.start, b.end - b.start), entry)) continue;
      // A second match in either section refuses the edit instead of picking one.
      if (match) return std::unexpected(MemoryError::AmbiguousEntry{});
      // Block offsets are relative to the section body; adding `from` turns them into offsets of
      // the whole text.
      match = Line{from + b.start, from + b.end};
    }
  }
  if (!match) return Edit{*this, false};
  std::string out = text_;
  out.erase(match->start, match->end - match->start);
  auto parsed = parse(std::move(out));
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return Edit{std::move(*parsed), true};
}

std::vector<LearnedTopic> CuratedMemory::learned_topics() const {
  std::string_view body = learned();
  std::vector<LearnedTopic> topics;
  size_t heading_start = 0;
  bool open = false;
  bool after_empty = false;
  for_each_line(body, [&](Line l) {
    std::string_view line = without_line_ends(body.substr(l.start, l.end - l.start));
    bool follows_empty = after_empty;
    // Empty means nothing but line ends. A line of spaces does not count, so a sources line right
    // after it is not recognised.
    after_empty = line.empty();
    // Three bytes cannot hold "### ", let alone "Sources: ", so short lines are passed over once
    // after_empty has been updated.
    if (line.empty() || line.size() <= 3) return true;
    if (line.starts_with(kTopicHeading)) {
      // A heading met while a topic is still open replaces it, so in "### A\nx\n### B\n\nSources:
      // ..." the topic starts at B, offset 8.
      heading_start = l.start;
      open = true;
    } else if (follows_empty && open && line.starts_with(kSourcesPrefix)) {
      // Closed before the list is read: a bad list still ends the topic, and a later sources line
      // cannot claim the heading.
      open = false;
      auto ids = parse_source_list(line.substr(kSourcesPrefix.size()));
      if (!ids) return true;
      size_t content = heading_start + kTopicHeading.size();
      // One empty line after the sources line goes with the topic. For "### T\n\nSources: ", a
      // 32-digit id and "\n\n", the sources line ends at 49 and the topic at 50.
      size_t end = l.end;
      if (body.substr(end).starts_with("\r\n")) {
        end += 2;
      } else if (body.substr(end).starts_with('\n')) {
        end += 1;
      }
      topics.push_back(LearnedTopic{
          .source_ids = std::move(*ids),
          .body = without_line_ends(body.substr(content, l.start - content)),
          .body_with_sources = without_line_ends(body.substr(content, l.end - content)),
          .start = heading_start,
          .end = end,
      });
    }
    return true;
  });
  return topics;
}

std::expected<CuratedMemory::Edit, MemoryError> CuratedMemory::remove_topics_citing(
    const std::set<std::string>& ids) const {
  const std::string_view learned_body = learned();
  // The text around the cut topics is copied once, in order: the topics come in file order and
  // none overlaps the next, so erasing each from the body would move its rest once per topic.
  std::string out = text_.substr(0, learned_body_start_);
  // Doubles as the sign that nothing was cut: a topic's end is past its heading, so any cut makes
  // it greater than 0.
  size_t kept_from = 0;
  for (const LearnedTopic& topic : learned_topics()) {
    const bool cited = std::any_of(topic.source_ids.begin(), topic.source_ids.end(),
                                   [&](std::string_view id) { return ids.contains(std::string(id)); });
    if (!cited) continue;
    out.append(learned_body.substr(kept_from, topic.start - kept_from));
    kept_from = topic.end;
  }
  if (kept_from == 0) return Edit{*this, false};
  out.append(learned_body.substr(kept_from));
  auto parsed = parse(std::move(out));
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return Edit{std::move(*parsed), true};
}

std::vector<std::pair<size_t, size_t>> block_ranges(std::string_view body) {
  std::vector<std::pair<size_t, size_t>> ranges;
  for (Line b : blocks_of(body)) ranges.emplace_back(b.start, b.end);
  return ranges;
}

std::optional<std::string_view> pinned_context(std::string_view text) {
  HeadingFound pinned = find_heading(text, kPinnedHeading);
  if (pinned.problem) return std::nullopt;
  HeadingFound learned = find_heading(text, kLearnedHeading);
  if (learned.problem) return std::nullopt;
  // Also keeps the length computed next from wrapping around when Learned comes first.
  if (pinned.line.end > learned.line.start) return std::nullopt;
  if (dovek_text::is_blank(text.substr(pinned.line.end, learned.line.start - pinned.line.end))) return std::nullopt;
  return text.substr(0, learned.line.start);
}

bool topic_matches_entry(const LearnedTopic& topic, std::string_view entry) {
  std::string_view s = topic.body_with_sources;
  // Only the end is trimmed for the line test, so an indented entry matches no unindented line;
  // the block and title tests below trim both sides.
  std::string_view entry_end_trimmed = dovek_text::trim_end_white_space(entry);
  bool line_match = false;
  for_each_line(s, [&](Line l) {
    line_match = without_one_line_end(s.substr(l.start, l.end - l.start)) == entry_end_trimmed;
    return !line_match;
  });
  if (line_match) return true;
  std::string_view entry_trimmed = dovek_text::trim_white_space(entry);
  for (Line b : blocks_of(s)) {
    if (dovek_text::trim_white_space(s.substr(b.start, b.end - b.start)) == entry_trimmed) return true;
  }
  if (entry_trimmed.size() >= kTopicHeading.size() && entry_trimmed.starts_with(kTopicHeading)) {
    // The topic text starts after "### ", so its first line is the bare title. An entry "### Build
    // tools" is cut to "Build tools" before the two are compared.
    std::string_view title = without_one_line_end(s.substr(0, s.find('\n')));
    if (entry_trimmed.substr(kTopicHeading.size()) == title) return true;
  }
  return false;
}

std::vector<std::string> matching_topic_source_ids(const std::vector<LearnedTopic>& topics, std::string_view entry) {
  std::vector<std::string> ids;
  for (const LearnedTopic& topic : topics) {
    if (!topic_matches_entry(topic, entry)) continue;
    // Copied into strings, so the result does not depend on the memory the topics borrow from.
    for (std::string_view id : topic.source_ids) ids.emplace_back(id);
  }
  return ids;
}

}  // namespace dovek_memory::curated
