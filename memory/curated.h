#pragma once

// MEMORY.md, the curated memory of one scope: a "# Memory" title, a "## Pinned" section of
// entries people asked to keep and a "## Learned" section of topics that consolidation writes.
// Every edit builds a new text and parses it again, so a value always holds a well-formed file.

#include <cstddef>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "memory/error.h"

namespace dovek_memory::curated {

// One topic of the Learned body: a "### " heading, its content, an empty line and a
// "Sources: " line naming the raw candidates it was learned from. Borrows from the memory's text;
// offsets are relative to the start of the Learned body.
struct LearnedTopic {
  std::vector<std::string_view> source_ids;  // in written order, "existing-learned" left out
  std::string_view body;                     // after "### " up to the sources line, line ends trimmed
  std::string_view body_with_sources;        // after "### " through the sources line, line ends trimmed
  size_t start = 0;                          // the heading line
  size_t end = 0;                            // after the sources line and one empty line after it
};

class CuratedMemory {
 public:
  // The 32 bytes of a new file.
  static constexpr std::string_view kTemplate = "# Memory\n\n## Pinned\n\n## Learned\n";

  [[nodiscard]] static std::expected<CuratedMemory, MemoryError> parse(std::string text);
  // The parsed template.
  static CuratedMemory fresh();

  const std::string& text() const { return text_; }
  std::string_view pinned_body() const {
    return std::string_view(text_).substr(pinned_body_start_, learned_heading_start_ - pinned_body_start_);
  }
  std::string_view learned() const { return std::string_view(text_).substr(learned_body_start_); }
  size_t pinned_body_start() const { return pinned_body_start_; }
  size_t learned_heading_start() const { return learned_heading_start_; }
  size_t learned_body_start() const { return learned_body_start_; }

  // The entry, trimmed, as the last block of the Pinned body, set apart by blank lines.
  [[nodiscard]] std::expected<CuratedMemory, MemoryError> append_pinned(std::string_view entry) const;
  // The Learned body replaced by the trimmed text; blank text leaves the "## Learned" line last.
  [[nodiscard]] std::expected<CuratedMemory, MemoryError> replace_learned(std::string_view learned) const;

  struct Edit;
  // The one block of either section that equals the entry, trimmed or not, or holds it as one of
  // its lines, removed; the blank lines around it stay. No match: an unchanged copy and false.
  [[nodiscard]] std::expected<Edit, MemoryError> remove_matching_block(std::string_view entry) const;

  // The topics of the Learned body in file order; text that is not a well-formed topic is skipped.
  std::vector<LearnedTopic> learned_topics() const;
  // Every topic that cites one of `ids` cut out of the Learned body.
  [[nodiscard]] std::expected<Edit, MemoryError> remove_topics_citing(const std::set<std::string>& ids) const;

  bool operator==(const CuratedMemory&) const = default;

 private:
  CuratedMemory(std::string text, size_t pinned_body_start, size_t learned_heading_start, size_t learned_body_start)
      : text_(std::move(text)),
        pinned_body_start_(pinned_body_start),
        learned_heading_start_(learned_heading_start),
        learned_body_start_(learned_body_start) {}

  std::string text_;
  size_t pinned_body_start_;
  size_t learned_heading_start_;
  size_t learned_body_start_;
};

struct CuratedMemory::Edit {
  CuratedMemory memory;
  bool changed;
};

// The blocks of a section's body (maximal runs of non-blank lines) as [start, end) byte ranges of
// it, each through its last line's "\n": the entries a deletion may name.
std::vector<std::pair<size_t, size_t>> block_ranges(std::string_view body);

// What recall shows of a file as pinned memory: the text before the "## Learned" line, when both
// headings are found once each in order and the Pinned body is not blank. The title is not checked.
std::optional<std::string_view> pinned_context(std::string_view text);

// Whether a memory entry names the topic: one of its lines, one of its blocks trimmed, or
// "### " and its title.
bool topic_matches_entry(const LearnedTopic& topic, std::string_view entry);
// The source ids of every topic that matches the entry, in file and written order; an id cited by
// two topics comes twice.
std::vector<std::string> matching_topic_source_ids(const std::vector<LearnedTopic>& topics, std::string_view entry);

}  // namespace dovek_memory::curated
