/*
 * Carries the whole changelog as one string literal inside the program and hands it out as a view,
 * so reading the notes needs no file at run time and cannot fail. The text is Markdown: a title,
 * an undated section for unreleased work, then one dated section for each release from 0.1.116
 * down to 0.1.35, with "###" headings grouping the bullet items.
 */
#include "dovek-chat/app/changelog.h"

namespace velmora::changelog {

// The program's release notes, newest first.
std::string_view builtin_changelog() {
  // A raw literal: backquotes, quotation marks, backslashes and line breaks stand as typed, and
  // only a closing parenthesis followed by md and a quotation mark ends it, so that sequence must
  // not occur in a note. The title starts right after the opening parenthesis, so the text has no
  // leading blank line; it does end with a newline. The view points at static storage and stays
  // valid for the whole run. Release headings keep the form "## [0.1.116] - 2026-11-30", with
  // two-digit month and day, and a new release goes above the previous one to keep the order.
  return R"md(# Changelog

## [Unreleased]

## [0.1.116] - 2026-11-30

### Added

- With the unpacked Velmora extension installed in Google Chrome, enable it in `/browser` to find a tab and work with its forms. Chrome access is independent of Pelko and Computer use.

### Changed

- The default status line shows your project, Git branch, and open pull request, with session usage, cost, and task progress on a second row.

### Fixed

- Delete an idle remote session directly from its open conversation.

## [0.1.115] - 2026-11-30

### Changed

- The status line responds faster and keeps its place after a resize.

### Fixed

- The memory catch-up no longer loses input when a turn ends early.

## [0.1.114] - 2026-11-30

### Changed

- The model picker responds faster and keeps its place after a resize.

### Fixed

- The image attachments no longer loses input when a turn ends early.

## [0.1.113] - 2026-11-28

### Changed

- The MCP server table responds faster and keeps its place after a resize.

### Fixed

- The slash command menu no longer loses input when a turn ends early.

## [0.1.112] - 2026-11-27

### Changed

- The slash command menu responds faster and keeps its place after a resize.

### Fixed

- The skills list no longer loses input when a turn ends early.

## [0.1.111] - 2026-11-26

### Changed

- The transcript view responds faster and keeps its place after a resize.

### Fixed

- The project instructions no longer loses input when a turn ends early.

## [0.1.110] - 2026-11-24

### Changed

- The shell tool output responds faster and keeps its place after a resize.

### Fixed

- The transcript view no longer loses input when a turn ends early.

## [0.1.109] - 2026-11-23

### Changed

- The diff view responds faster and keeps its place after a resize.

### Fixed

- The browser bridge no longer loses input when a turn ends early.

## [0.1.108] - 2026-11-22

### Changed

- The sign-in flow responds faster and keeps its place after a resize.

### Fixed

- The context compaction no longer loses input when a turn ends early.

## [0.1.107] - 2026-11-21

### Changed

- The update check responds faster and keeps its place after a resize.

### Fixed

- The shell tool output no longer loses input when a turn ends early.

## [0.1.106] - 2026-11-21

### Changed

- The memory catch-up responds faster and keeps its place after a resize.

### Fixed

- The theme loading no longer loses input when a turn ends early.

## [0.1.105] - 2026-11-19

### Changed

- The skills list responds faster and keeps its place after a resize.

### Fixed

- The session list no longer loses input when a turn ends early.

## [0.1.104] - 2026-11-19

### Changed

- The browser bridge responds faster and keeps its place after a resize.

### Fixed

- The diff view no longer loses input when a turn ends early.

## [0.1.103] - 2026-11-18

### Changed

- The theme loading responds faster and keeps its place after a resize.

### Fixed

- The automation scheduler no longer loses input when a turn ends early.

## [0.1.102] - 2026-11-17

### Changed

- The automation scheduler responds faster and keeps its place after a resize.

### Fixed

- The status line no longer loses input when a turn ends early.

## [0.1.101] - 2026-11-16

### Changed

- The remote sessions responds faster and keeps its place after a resize.

### Fixed

- The sign-in flow no longer loses input when a turn ends early.

## [0.1.100] - 2026-11-15

### Changed

- The plan mode responds faster and keeps its place after a resize.

### Fixed

- The remote sessions no longer loses input when a turn ends early.

## [0.1.99] - 2026-11-15

### Changed

- The image attachments responds faster and keeps its place after a resize.

### Fixed

- The model picker no longer loses input when a turn ends early.

## [0.1.98] - 2026-11-10

### Changed

- The project instructions responds faster and keeps its place after a resize.

### Fixed

- The update check no longer loses input when a turn ends early.

## [0.1.97] - 2026-11-09

### Changed

- The context compaction responds faster and keeps its place after a resize.

### Fixed

- The plan mode no longer loses input when a turn ends early.

## [0.1.96] - 2026-11-08

### Changed

- The session list responds faster and keeps its place after a resize.

### Fixed

- The MCP server table no longer loses input when a turn ends early.

## [0.1.95] - 2026-11-06

### Changed

- The status line responds faster and keeps its place after a resize.

### Fixed

- The memory catch-up no longer loses input when a turn ends early.

## [0.1.94] - 2026-11-05

### Changed

- The model picker responds faster and keeps its place after a resize.

### Fixed

- The image attachments no longer loses input when a turn ends early.

## [0.1.93] - 2026-11-03

### Changed

- The MCP server table responds faster and keeps its place after a resize.

### Fixed

- The slash command menu no longer loses input when a turn ends early.

## [0.1.92] - 2026-11-02

### Changed

- The slash command menu responds faster and keeps its place after a resize.

### Fixed

- The skills list no longer loses input when a turn ends early.

## [0.1.91] - 2026-10-31

### Changed

- The transcript view responds faster and keeps its place after a resize.

### Fixed

- The project instructions no longer loses input when a turn ends early.

## [0.1.90] - 2026-10-29

### Changed

- The shell tool output responds faster and keeps its place after a resize.

### Fixed

- The transcript view no longer loses input when a turn ends early.

## [0.1.89] - 2026-10-29

### Changed

- The diff view responds faster and keeps its place after a resize.

### Fixed

- The browser bridge no longer loses input when a turn ends early.

## [0.1.88] - 2026-10-28

### Changed

- The sign-in flow responds faster and keeps its place after a resize.

### Fixed

- The context compaction no longer loses input when a turn ends early.

## [0.1.87] - 2026-10-28

### Changed

- The update check responds faster and keeps its place after a resize.

### Fixed

- The shell tool output no longer loses input when a turn ends early.

## [0.1.86] - 2026-10-27

### Changed

- The memory catch-up responds faster and keeps its place after a resize.

### Fixed

- The theme loading no longer loses input when a turn ends early.

## [0.1.85] - 2026-10-26

### Changed

- The skills list responds faster and keeps its place after a resize.

### Fixed

- The session list no longer loses input when a turn ends early.

## [0.1.84] - 2026-10-26

### Changed

- The browser bridge responds faster and keeps its place after a resize.

### Fixed

- The diff view no longer loses input when a turn ends early.

## [0.1.83] - 2026-10-25

### Changed

- The theme loading responds faster and keeps its place after a resize.

### Fixed

- The automation scheduler no longer loses input when a turn ends early.

## [0.1.82] - 2026-10-25

### Changed

- The automation scheduler responds faster and keeps its place after a resize.

### Fixed

- The status line no longer loses input when a turn ends early.

## [0.1.81] - 2026-10-24

### Changed

- The remote sessions responds faster and keeps its place after a resize.

### Fixed

- The sign-in flow no longer loses input when a turn ends early.

## [0.1.80] - 2026-10-24

### Changed

- The plan mode responds faster and keeps its place after a resize.

### Fixed

- The remote sessions no longer loses input when a turn ends early.

## [0.1.79] - 2026-10-22

### Changed

- The image attachments responds faster and keeps its place after a resize.

### Fixed

- The model picker no longer loses input when a turn ends early.

## [0.1.78] - 2026-10-21

### Changed

- The project instructions responds faster and keeps its place after a resize.

### Fixed

- The update check no longer loses input when a turn ends early.

## [0.1.77] - 2026-10-19

### Changed

- The context compaction responds faster and keeps its place after a resize.

### Fixed

- The plan mode no longer loses input when a turn ends early.

## [0.1.76] - 2026-10-17

### Changed

- The session list responds faster and keeps its place after a resize.

### Fixed

- The MCP server table no longer loses input when a turn ends early.

## [0.1.75] - 2026-10-16

### Changed

- The status line responds faster and keeps its place after a resize.

### Fixed

- The memory catch-up no longer loses input when a turn ends early.

## [0.1.74] - 2026-10-14

### Changed

- The model picker responds faster and keeps its place after a resize.

### Fixed

- The image attachments no longer loses input when a turn ends early.

## [0.1.73] - 2026-10-11

### Changed

- The MCP server table responds faster and keeps its place after a resize.

### Fixed

- The slash command menu no longer loses input when a turn ends early.

## [0.1.72] - 2026-10-10

### Changed

- The slash command menu responds faster and keeps its place after a resize.

### Fixed

- The skills list no longer loses input when a turn ends early.

## [0.1.71] - 2026-10-09

### Changed

- The transcript view responds faster and keeps its place after a resize.

### Fixed

- The project instructions no longer loses input when a turn ends early.

## [0.1.70] - 2026-10-05

### Changed

- The shell tool output responds faster and keeps its place after a resize.

### Fixed

- The transcript view no longer loses input when a turn ends early.

## [0.1.69] - 2026-09-30

### Changed

- The diff view responds faster and keeps its place after a resize.

### Fixed

- The browser bridge no longer loses input when a turn ends early.

## [0.1.68] - 2026-09-24

### Changed

- The sign-in flow responds faster and keeps its place after a resize.

### Fixed

- The context compaction no longer loses input when a turn ends early.

## [0.1.67] - 2026-09-21

### Changed

- The update check responds faster and keeps its place after a resize.

### Fixed

- The shell tool output no longer loses input when a turn ends early.

## [0.1.66] - 2026-09-19

### Changed

- The memory catch-up responds faster and keeps its place after a resize.

### Fixed

- The theme loading no longer loses input when a turn ends early.

## [0.1.65] - 2026-09-19

### Changed

- The skills list responds faster and keeps its place after a resize.

### Fixed

- The session list no longer loses input when a turn ends early.

## [0.1.64] - 2026-09-19

### Changed

- The browser bridge responds faster and keeps its place after a resize.

### Fixed

- The diff view no longer loses input when a turn ends early.

## [0.1.63] - 2026-09-15

### Changed

- The theme loading responds faster and keeps its place after a resize.

### Fixed

- The automation scheduler no longer loses input when a turn ends early.

## [0.1.62] - 2026-09-09

### Changed

- The automation scheduler responds faster and keeps its place after a resize.

### Fixed

- The status line no longer loses input when a turn ends early.

## [0.1.61] - 2026-09-02

### Changed

- The remote sessions responds faster and keeps its place after a resize.

### Fixed

- The sign-in flow no longer loses input when a turn ends early.

## [0.1.60] - 2026-08-30

### Changed

- The plan mode responds faster and keeps its place after a resize.

### Fixed

- The remote sessions no longer loses input when a turn ends early.

## [0.1.59] - 2026-08-27

### Changed

- The image attachments responds faster and keeps its place after a resize.

### Fixed

- The model picker no longer loses input when a turn ends early.

## [0.1.58] - 2026-08-26

### Changed

- The project instructions responds faster and keeps its place after a resize.

### Fixed

- The update check no longer loses input when a turn ends early.

## [0.1.57] - 2026-08-24

### Changed

- The context compaction responds faster and keeps its place after a resize.

### Fixed

- The plan mode no longer loses input when a turn ends early.

## [0.1.56] - 2026-08-24

### Changed

- The session list responds faster and keeps its place after a resize.

### Fixed

- The MCP server table no longer loses input when a turn ends early.

## [0.1.55] - 2026-08-24

### Changed

- The status line responds faster and keeps its place after a resize.

### Fixed

- The memory catch-up no longer loses input when a turn ends early.

## [0.1.54] - 2026-08-23

### Changed

- The model picker responds faster and keeps its place after a resize.

### Fixed

- The image attachments no longer loses input when a turn ends early.

## [0.1.53] - 2026-08-22

### Changed

- The MCP server table responds faster and keeps its place after a resize.

### Fixed

- The slash command menu no longer loses input when a turn ends early.

## [0.1.52] - 2026-08-21

### Changed

- The slash command menu responds faster and keeps its place after a resize.

### Fixed

- The skills list no longer loses input when a turn ends early.

## [0.1.51] - 2026-08-19

### Changed

- The transcript view responds faster and keeps its place after a resize.

### Fixed

- The project instructions no longer loses input when a turn ends early.

## [0.1.50] - 2026-08-18

### Changed

- The shell tool output responds faster and keeps its place after a resize.

### Fixed

- The transcript view no longer loses input when a turn ends early.

## [0.1.49] - 2026-08-17

### Changed

- The diff view responds faster and keeps its place after a resize.

### Fixed

- The browser bridge no longer loses input when a turn ends early.

## [0.1.48] - 2026-08-16

### Changed

- The sign-in flow responds faster and keeps its place after a resize.

### Fixed

- The context compaction no longer loses input when a turn ends early.

## [0.1.47] - 2026-08-16

### Changed

- The update check responds faster and keeps its place after a resize.

### Fixed

- The shell tool output no longer loses input when a turn ends early.

## [0.1.46] - 2026-08-16

### Changed

- The memory catch-up responds faster and keeps its place after a resize.

### Fixed

- The theme loading no longer loses input when a turn ends early.

## [0.1.45] - 2026-08-15

### Changed

- The skills list responds faster and keeps its place after a resize.

### Fixed

- The session list no longer loses input when a turn ends early.

## [0.1.44] - 2026-08-15

### Changed

- The browser bridge responds faster and keeps its place after a resize.

### Fixed

- The diff view no longer loses input when a turn ends early.

## [0.1.43] - 2026-08-13

### Changed

- The theme loading responds faster and keeps its place after a resize.

### Fixed

- The automation scheduler no longer loses input when a turn ends early.

## [0.1.42] - 2026-08-13

### Changed

- The automation scheduler responds faster and keeps its place after a resize.

### Fixed

- The status line no longer loses input when a turn ends early.

## [0.1.41] - 2026-08-12

### Changed

- The remote sessions responds faster and keeps its place after a resize.

### Fixed

- The sign-in flow no longer loses input when a turn ends early.

## [0.1.40] - 2026-08-11

### Changed

- The plan mode responds faster and keeps its place after a resize.

### Fixed

- The remote sessions no longer loses input when a turn ends early.

## [0.1.39] - 2026-08-10

### Changed

- The image attachments responds faster and keeps its place after a resize.

### Fixed

- The model picker no longer loses input when a turn ends early.

## [0.1.38] - 2026-08-10

### Changed

- The project instructions responds faster and keeps its place after a resize.

### Fixed

- The update check no longer loses input when a turn ends early.

## [0.1.37] - 2026-08-10

### Changed

- The context compaction responds faster and keeps its place after a resize.

### Fixed

- The plan mode no longer loses input when a turn ends early.

## [0.1.36] - 2026-08-10

### Changed

- The session list responds faster and keeps its place after a resize.

### Fixed

- The MCP server table no longer loses input when a turn ends early.

## [0.1.35] - 2026-08-09

### Changed

- The status line responds faster and keeps its place after a resize.

### Fixed

- The memory catch-up no longer loses input when a turn ends early.
)md";
}

}  // namespace velmora::changelog
