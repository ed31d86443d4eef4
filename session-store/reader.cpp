#include "session-store/reader.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "session-store/format/title.h"
#include "session-store/reader/parsing.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace dovek_session_store::reader {

namespace {

using format::ItemKind;
using format::SessionItem;
using format::SessionLine;

// Empty or white space only. A line that opens with a byte that no white space begins with (a
// record's "{") is not blank, which spares the check of the whole line.
bool blank(std::string_view s) {
  if (s.empty()) return true;
  auto first = static_cast<unsigned char>(s.front());
  if (first < 0x80 && first != ' ' && (first < '\t' || first > '\r')) return false;
  return dovek_text::is_valid_utf8(s) && dovek_text::trim_white_space(s).empty();
}

// No line that reads as a record is shorter: the kind without data and the shortest time.
constexpr std::string_view kShortestRecordLine = R"({"ts":"0000-01-01T00:00:00Z","kind":"turn_complete"})";

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

void replay_goal(std::optional<goal::SessionGoal>& g, const SessionItem& item, int64_t at) {
  switch (item.kind()) {
    case ItemKind::GoalSet:
      g = item.get<ItemKind::GoalSet>().goal;
      break;
    case ItemKind::GoalStatus: {
      const auto& s = item.get<ItemKind::GoalStatus>();
      if (g && g->goal_id == s.goal_id) {
        g->status = s.status;
        g->updated_at = at;
      }
      break;
    }
    case ItemKind::GoalUsage: {
      const auto& d = item.get<ItemKind::GoalUsage>().delta;
      if (g && g->goal_id == d.goal_id) {
        g->tokens_used = saturating_add(g->tokens_used, d.tokens);
        g->time_used_seconds = saturating_add(g->time_used_seconds, d.elapsed_seconds);
        if (d.counted_turn) g->turns = saturating_add(g->turns, 1);
        g->updated_at = at;
        if (g->token_budget && g->status == goal::GoalStatus::Active && g->tokens_used >= *g->token_budget) {
          g->status = goal::GoalStatus::BudgetLimited;
        }
      }
      break;
    }
    case ItemKind::GoalClear:
      if (g && g->goal_id == item.get<ItemKind::GoalClear>().goal_id) g.reset();
      break;
    default:
      break;
  }
}

[[nodiscard]] dovek_fs::io::IoError not_a_transcript() {
  return dovek_fs::io::IoError::custom(dovek_fs::io::ErrorKind::InvalidData, "invalid session file");
}

// Whether a byte can open a JSON value: a first line whose first byte that is not white space
// opens none fails its parse right there, whatever follows.
bool opens_value(char c) { return std::string_view(R"({["-0123456789tfn)").find(c) != std::string_view::npos; }

[[nodiscard]] StorageError first_line_error(const format::JsonError& e) {
  return StorageError::malformed_header("first line: " + e.to_string());
}

[[nodiscard]] StorageError not_utf8() {
  return StorageError(
      dovek_fs::io::IoError::custom(dovek_fs::io::ErrorKind::InvalidData, "stream did not contain valid UTF-8"));
}

}  // namespace

std::expected<NextLine, StorageError> next_line(dovek_fs::file::LineReader& lines, std::string& line) {
  NextLine out;
  line.clear();
  bool deciding = true;  // nothing but spaces, tabs and carriage returns so far
  bool white = false;    // of a line not held: nothing but white space so far
  std::string carry;     // a character cut between two pieces of a line not held
  auto check = [&](std::string_view piece) {
    // The line's first character, for the parse that fails on it.
    if (out.prefix.size() < 4) out.prefix.append(piece.substr(0, 4 - out.prefix.size()));
    std::string joined;
    if (!carry.empty()) {
      joined = carry;
      joined.append(piece);
      piece = joined;
    }
    size_t cut = dovek_text::partial_char_at_end(piece);
    std::string_view chars = piece.substr(0, piece.size() - cut);
    if (out.utf8 && !dovek_text::is_valid_utf8(chars)) out.utf8 = false;
    for (size_t i = 0; white && i < chars.size();) {
      auto d = dovek_text::decode(chars, i);
      white = d.well_formed && dovek_text::is_white_space(d.c);
      i += d.len;
    }
    carry = std::string(piece.substr(piece.size() - cut));
  };
  for (;;) {
    auto piece = lines.next_piece();
    if (!piece) return std::unexpected(StorageError(piece.error()));
    if (piece->empty()) break;
    out.bytes += piece->size();
    out.whole = piece->back() == '\n';
    std::string_view rest = *piece;
    if (deciding) {
      size_t first = rest.find_first_not_of(" \t\r");
      out.blanks += first == std::string_view::npos ? rest.size() : first;
      if (first == std::string_view::npos) continue;  // no line feed in it either
      rest.remove_prefix(first);
      deciding = false;
      // Vertical tab, form feed and the white space beyond ASCII are white space of a blank line,
      // yet no JSON white space: such a line is no record either, only blank or not.
      const char c = rest.front();
      if (!opens_value(c) && c != '\n') {
        out.held = false;
        white = static_cast<unsigned char>(c) >= 0x80 || c == '\v' || c == '\f';
      }
    }
    if (out.held) {
      line.append(rest);
    } else {
      check(rest);
    }
    if (out.whole) break;
  }
  if (!carry.empty()) out.utf8 = false;
  if (!out.held) {
    out.blank = white && out.utf8;
    out.prefix.resize(dovek_text::decode(out.prefix, 0).len);
  }
  return out;
}

std::expected<Header, StorageError> read_header(dovek_fs::file::LineReader& lines) {
  // Read as any other line: one that cannot open a record is not held, so a huge file of other
  // bytes (a sparse run of NULs, an image) is not read into memory, yet it is read to its end,
  // since bytes that are not UTF-8 anywhere in it, or nothing but white space, decide its error.
  std::string line;
  auto next = next_line(lines, line);
  if (!next) return std::unexpected(std::move(next.error()));
  if (next->bytes == 0) return std::unexpected(StorageError::malformed_header("empty file"));
  auto failed = [&](std::string_view text, const dovek_formats::ReadError& e) {
    // Blanks alone trim away with the rest of a blank line.
    auto error = format::JsonError::from(e);
    return first_line_error(text.empty() ? error : parsing::after_blanks(std::move(error), next->blanks));
  };
  std::string_view text;
  if (!next->held) {
    if (!next->utf8) return std::unexpected(not_utf8());
    // A parse fails at the first character that opens no value, whatever follows it.
    if (!next->blank) text = next->prefix;
  } else {
    if (!dovek_text::is_valid_utf8(line)) return std::unexpected(not_utf8());
    text = dovek_text::trim_end_white_space(line);
  }
  auto parsed = format::read_line(text);
  if (!parsed) return std::unexpected(failed(text, parsed.error()));
  const auto* meta = parsed->item.get_if<ItemKind::Meta>();
  if (meta == nullptr) return std::unexpected(StorageError::malformed_header("first line is not `meta`"));
  return Header{*meta, parsed->ts};
}

std::expected<dovek_fs::file::Fd, StorageError> open_transcript(const std::filesystem::path& path) {
  auto fd = dovek_fs::file::open_regular(path, not_a_transcript());
  if (!fd) return std::unexpected(StorageError(fd.error()));
  return std::move(*fd);
}

std::expected<dovek_fs::file::Fd, StorageError> open_transcript(const dovek_fs::file::Fd& dir,
                                                                const std::string& name) {
  auto fd = dovek_fs::file::open_regular_at(dir, name, not_a_transcript());
  if (!fd) return std::unexpected(StorageError(fd.error()));
  return std::move(*fd);
}

std::expected<Header, StorageError> read_header(const std::filesystem::path& path) {
  auto fd = open_transcript(path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  dovek_fs::file::LineReader lines(fd->get());
  return read_header(lines);
}

std::expected<LoadedSession, StorageError> load_before(const std::filesystem::path& path, uint64_t before) {
  auto fd = open_transcript(path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  dovek_fs::file::LineReader lines(fd->get(), before);
  auto header = read_header(lines);
  if (!header) return std::unexpected(std::move(header.error()));

  LoadedSession out;
  out.path = path;
  out.meta = std::move(header->meta);
  uint64_t offset = lines.consumed();
  // Counting the lines first (the file is in the page cache by now) lets the records go into
  // memory allocated once: a long transcript grown into its list by doubling would move every
  // record several times and touch twice the memory it keeps. A line shorter than the shortest
  // record (a blank one, a stray byte) is skipped, so the room is also bounded by what the bytes
  // could hold as records: a file of line feeds asked for 176 bytes of room per byte.
  if (auto count = dovek_fs::file::count_byte(fd->get(), '\n', offset, before); count) {
    uint64_t span = 0;
    if (auto size = dovek_fs::file::file_size(fd->get()); size && *size > offset) {
      span = std::min(*size, before) - offset;
    }
    uint64_t lines_room = *count + 1;
    uint64_t bytes_room = span / kShortestRecordLine.size() + 1;
    size_t expected = static_cast<size_t>(std::min(lines_room, bytes_room));
    out.items.reserve(expected);
    out.item_ids.reserve(expected);
  }
  std::string line;
  size_t line_idx = 0;
  std::unordered_map<std::string, size_t> shell_positions;
  for (;;) {
    auto next = next_line(lines, line);
    if (!next) return std::unexpected(std::move(next.error()));
    if (next->bytes == 0) return out;
    uint64_t start = offset;
    offset += next->bytes;
    ++line_idx;
    if (!next->held) {
      if (next->whole && !next->utf8) return std::unexpected(not_utf8());
      if (next->blank) continue;
      auto read = parsing::parse_record_line(next->prefix, line_idx, next->whole, next->blanks);
      if (!read) return std::unexpected(std::move(read.error()));
      continue;
    }
    // Whole lines must be UTF-8. A last line without its line feed was cut by a crash or by
    // `before`: whatever bytes it holds, it is skipped unless it parses.
    std::string_view text = dovek_text::trim_end_line_breaks(line);
    if (blank(text)) continue;
    auto read = parsing::parse_record_line(text, line_idx, next->whole, next->blanks);
    if (!read) return std::unexpected(std::move(read.error()));
    if (!*read) continue;
    auto& parsed = *read;
    SessionItem& item = parsed->item;
    switch (item.kind()) {
      case ItemKind::User:
        if (!item.get<ItemKind::User>().skill_mentions.empty()) {
          auto user = item.get<ItemKind::User>();
          parsing::filter_skill_mentions(user, line_idx);
          item = SessionItem::make<ItemKind::User>(std::move(user));
        }
        if (!out.title) out.title = format::derive_title(item.get<ItemKind::User>().text);
        break;
      case ItemKind::UserShell:
        if (!out.title) out.title = format::derive_title("! " + item.get<ItemKind::UserShell>().command);
        break;
      case ItemKind::ModelChanged:
        out.meta.model = item.get<ItemKind::ModelChanged>().model;
        break;
      default:
        replay_goal(out.goal, item, parsed->ts.seconds);
    }
    std::string id = parsed->turn_id ? std::move(*parsed->turn_id) : "record-" + std::to_string(start);
    if (item.kind() == ItemKind::UserShell) {
      auto [it, fresh] = shell_positions.try_emplace(id, out.items.size());
      if (!fresh) {
        out.items[it->second] = std::move(item);
        continue;
      }
    }
    out.items.push_back(std::move(item));
    out.item_ids.push_back(std::move(id));
  }
}

std::optional<std::pair<format::ExternalAgent, std::string_view>> LoadedSession::external() const {
  if (items.empty()) return std::nullopt;
  const auto* first = items.front().get_if<ItemKind::External>();
  if (first == nullptr) return std::nullopt;
  const auto* opened = std::get_if<format::Record::Opened>(&first->event);
  if (opened == nullptr) return std::nullopt;
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    const auto* ext = it->get_if<ItemKind::External>();
    if (ext == nullptr) continue;
    if (const auto* forked = std::get_if<format::Record::Forked>(&ext->event)) {
      return std::pair{opened->backend, std::string_view(forked->native_id)};
    }
  }
  return std::pair{opened->backend, std::string_view(opened->native_id)};
}

std::optional<std::string_view> LoadedSession::external_permission() const {
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    const auto* ext = it->get_if<ItemKind::External>();
    if (ext == nullptr) continue;
    if (const auto* forked = std::get_if<format::Record::Forked>(&ext->event)) return forked->permission;
    if (const auto* changed = std::get_if<format::Record::PermissionChanged>(&ext->event)) return changed->mode;
  }
  return std::nullopt;
}

}  // namespace dovek_session_store::reader
