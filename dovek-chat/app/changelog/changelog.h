#pragma once

// The release notes the program carries, and the What's New notice shown once after an update.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/codec_fwd.h"
#include "formats/semver.h"

namespace dovek_config::paths {
class Paths;
}

namespace dovek_chat::app::changelog {

struct ChangelogEntry {
  dovek_formats::SemVer version;
  std::string notes;  // the section's lines, trimmed
};

struct ChangelogState {
  uint32_t schema_version = 1;
  std::string last_seen_version;
};

// The built-in Markdown text (changelog.md).
std::string_view builtin_changelog();
// The release sections of a changelog, in document order; "## [Unreleased]" and headings that
// are not "## [<version>] - YYYY-MM-DD" open no section.
std::vector<ChangelogEntry> parse_changelog(std::string_view text);
// parse_changelog of the built-in text, parsed once.
const std::vector<ChangelogEntry>& changelog_text();
std::string render_whats_new(const std::vector<ChangelogEntry>& entries);
std::string strip_bold_markers(std::string_view text);

// Records `version` as seen; failures are logged.
void persist_state(const std::filesystem::path& path, const dovek_formats::SemVer& version);

// The notice and its take-once acknowledgement, which holds the changelog lock until it runs.
class WhatsNew {
 public:
  struct Ack;
  WhatsNew(std::string text, std::shared_ptr<Ack> ack) : text_(std::move(text)), ack_(std::move(ack)) {}

  const std::string& text() const { return text_; }
  // Records the version as seen and releases the lock; later calls (from any copy) do nothing.
  void acknowledge() const;

 private:
  std::string text_;
  std::shared_ptr<Ack> ack_;
};

// The notes of every release up to and including `current`, in precedence order, as the What's
// New document; whats_new() for this program's version and the built-in notes.
std::string whats_new_text(const dovek_formats::SemVer& current, const std::vector<ChangelogEntry>& entries);
std::string whats_new();

// Whether a notice is due at this start, for the running version and the built-in notes.
std::optional<WhatsNew> whats_new(const dovek_config::paths::Paths& paths);
// The same for a given version and notes.
std::optional<WhatsNew> whats_new_for(const dovek_config::paths::Paths& paths, const dovek_formats::SemVer& current,
                                      const std::vector<ChangelogEntry>& entries);

}  // namespace dovek_chat::app::changelog

DOVEK_DECLARE_CODEC(dovek_chat::app::changelog::ChangelogState);

namespace dovek_chat::app::changelog {

// The display lines of a changelog text: headings become their text, "- " items bullets.
std::vector<std::string> changelog_lines(std::string_view text);

}  // namespace dovek_chat::app::changelog
