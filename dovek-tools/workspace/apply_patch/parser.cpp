/*
 * Turns the text of a patch envelope into a list of add, delete and update hunks without touching
 * any file. parse_patch splits the text into lines, checks the first and last, then moves one
 * index through the lines between them: the outer loop reads file headers, the middle one the
 * chunks of an update, the inner one the lines of a chunk. Each loop leaves a line it cannot use
 * to the loop around it. The first error ends the parse, and no partial list is returned.
 */
#include "dovek-tools/workspace/apply_patch/parser.h"

#include "text/text.h"

namespace dovek_tools::apply_patch::parser {

// For an update with a move this is the source path; the destination is in move_path.
const std::string& hunk_path(const Hunk& h) {
  return std::visit([](const auto& v) -> const std::string& { return v.path; }, h);
}

// Envelope errors concern the patch as a whole, so their line_number of 0 is not shown.
std::string ParseError::render() const {
  if (envelope) return "invalid patch: " + message;
  return "invalid hunk at line " + std::to_string(line_number) + ": " + message;
}

namespace {

constexpr std::string_view kAdd = "*** Add File: ", kDelete = "*** Delete File: ", kUpdate = "*** Update File: ",
                           kMove = "*** Move to: ", kEof = "*** End of File";

[[nodiscard]] ParseError hunk_error(std::string message, uint64_t line) {
  return ParseError{false, std::move(message), line};
}

std::string empty_update(std::string_view path) {
  return "Update file hunk for path '" + std::string(path) + "' is empty";
}

}  // namespace

std::expected<std::vector<Hunk>, ParseError> parse_patch(std::string_view text) {
  std::string_view trimmed = dovek_text::trim_white_space(text);
  std::vector<std::string_view> lines;
  if (!trimmed.empty()) {
    size_t pos = 0;
    while (true) {
      size_t nl = trimmed.find('\n', pos);
      std::string_view l = trimmed.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
      // Accepts patches with CRLF line breaks. The last line needs no such step, since the whole
      // text was trimmed.
      if (nl != std::string_view::npos && l.ends_with('\r')) l.remove_suffix(1);
      lines.push_back(l);
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
  }
  const std::string last_msg = "the last line of the patch must be '*** End Patch'";
  if (lines.empty()) return std::unexpected(ParseError{true, last_msg, 0});
  if (dovek_text::trim_white_space(lines.front()) != "*** Begin Patch")
    return std::unexpected(ParseError{true, "the first line of the patch must be '*** Begin Patch'", 0});
  // The size test refuses a lone line, which would otherwise have to serve as both Begin and End.
  if (lines.size() < 2 || dovek_text::trim_white_space(lines.back()) != "*** End Patch")
    return std::unexpected(ParseError{true, last_msg, 0});

  std::vector<Hunk> hunks;
  size_t end = lines.size() - 1;  // index of the End line
  size_t i = 1;
  while (i < end) {
    uint64_t header_no = i + 1;
    std::string_view h = dovek_text::trim_white_space(lines[i]);
    // kAdd ends in a space and h is trimmed, so a header without a path does not match and is
    // reported as invalid.
    if (h.size() >= kAdd.size() && h.starts_with(kAdd)) {
      AddFile a{std::string(h.substr(kAdd.size())), {}};
      ++i;
      // Every + line adds its text and a \n, so "+a" and "+b" give "a\nb\n". With no + line the
      // new file is empty.
      while (i < end && !lines[i].empty() && lines[i][0] == '+') {
        a.contents.append(lines[i].substr(1));
        a.contents += '\n';
        ++i;
      }
      hunks.emplace_back(std::move(a));
      continue;
    }
    if (h.size() >= kDelete.size() && h.starts_with(kDelete)) {
      hunks.emplace_back(DeleteFile{std::string(h.substr(kDelete.size()))});
      ++i;
      continue;
    }
    if (!(h.size() >= kUpdate.size() && h.starts_with(kUpdate)))
      return std::unexpected(hunk_error("'" + std::string(h) +
                                            "' is not a valid hunk header. Valid hunk headers: '*** Add File: <path>', "
                                            "'*** Delete File: <path>', '*** Update File: <path>'",
                                        header_no));
    UpdateFile u{std::string(h.substr(kUpdate.size())), std::nullopt, {}};
    ++i;
    if (i >= end) return std::unexpected(hunk_error(empty_update(u.path), header_no));
    if (lines[i].size() >= kMove.size() && lines[i].starts_with(kMove)) {
      u.move_path = std::string(lines[i].substr(kMove.size()));
      ++i;
      if (i >= end) return std::unexpected(hunk_error(empty_update(u.path), header_no));
    }
    while (i < end) {
      std::string_view l = lines[i];
      if (dovek_text::is_blank(l)) {
        ++i;
        continue;
      }
      // Left for the outer loop, which reads it as the next file header.
      if (l.starts_with('*')) break;
      UpdateChunk c;
      size_t start = i;
      // The first chunk may leave out the @@ line; later ones need it, as nothing else separates
      // them. A bare "@@" sets no change_context.
      if (l == "@@" || l.starts_with("@@ ")) {
        if (l.size() > 2) c.change_context = std::string(l.substr(3));
        ++i;
        if (i >= end) return std::unexpected(hunk_error("update hunk does not contain any lines", start + 2));
      } else if (!u.chunks.empty()) {
        return std::unexpected(hunk_error(
            "expected update hunk to start with a @@ context marker, got: '" + std::string(l) + "'", start + 1));
      }
      size_t body = 0;
      while (i < end) {
        std::string_view b = lines[i];
        if (b == kEof) {
          if (body == 0) return std::unexpected(hunk_error("update hunk does not contain any lines", start + 2));
          c.is_end_of_file = true;
          ++i;
          break;
        }
        ChunkLineKind kind;
        std::string t;
        // Inside a chunk an empty line counts as blank context, even one that merely precedes the
        // next @@. updated_text allows for this by retrying without a trailing blank line.
        if (b.empty()) {
          kind = ChunkLineKind::Context;
        } else if (b[0] == ' ' || b[0] == '+' || b[0] == '-') {
          kind = b[0] == ' ' ? ChunkLineKind::Context : b[0] == '+' ? ChunkLineKind::Added : ChunkLineKind::Removed;
          t = std::string(b.substr(1));
        } else {
          if (body > 0) break;
          return std::unexpected(hunk_error("unexpected line found in update hunk: '" + std::string(b) +
                                                "'. Every line should start with ' ' (context line), '+' (added "
                                                "line), or '-' (removed line)",
                                            start + 2));
        }
        // Context goes to both sides: " a", "-b", "+B" give old_lines a, b and new_lines a, B.
        // c.lines keeps the original order, which the two lists alone would lose.
        if (kind != ChunkLineKind::Added) c.old_lines.push_back(t);
        if (kind != ChunkLineKind::Removed) c.new_lines.push_back(t);
        if (kind == ChunkLineKind::Added) ++c.added;
        if (kind == ChunkLineKind::Removed) ++c.removed;
        c.lines.emplace_back(kind, std::move(t));
        ++body;
        ++i;
      }
      u.chunks.push_back(std::move(c));
    }
    // A move needs at least one chunk as well, so a rename without any edit ends here.
    if (u.chunks.empty()) return std::unexpected(hunk_error(empty_update(u.path), header_no));
    hunks.emplace_back(std::move(u));
  }
  return hunks;
}

}  // namespace dovek_tools::apply_patch::parser
