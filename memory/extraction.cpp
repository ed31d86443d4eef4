/*
 * Turns a byte range of a session file into bounded, redacted text with the evidence behind it.
 * prepare_extraction reads chunks and cuts them at newlines into a PendingLine; RangeReader
 * decodes or projects each finished line and drives EpisodeBuilder, which keeps at most one open
 * episode and renders it when it finishes. A dropped episode leaves no trace in the output. The
 * digest and the consumed count cover the same bytes, which may end before the requested range
 * does. attach_prior_tasks runs afterwards on the result, since it needs the source time and the
 * room left in the transcript.
 */
#include "memory/extraction.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>
#include <variant>

#include "config/redaction.h"
#include "formats/digest.h"
#include "fs/file.h"
#include "log/log.h"
#include "memory/store/recall.h"
#include "session-store/format/line.h"
#include "session-store/projection_scan.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace dovek_memory::extraction {

namespace {

namespace fmt = dovek_session_store::format;
namespace scan = dovek_session_store::projection_scan;
using dovek_session_store::shell_command::ShellCommand;
using dovek_session_store::shell_command::ShellExited;

// Compares against the maximum minus b, because a + b itself could wrap. At the limit the result
// sticks: maximum - 1 plus 5 gives the maximum.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

std::string_view cut(std::string_view text, size_t max_bytes) { return dovek_text::utf8_prefix(text, max_bytes); }

// These labels appear in the transcript and are also the keys of the evidence map, so both uses
// must produce the same string: episode_1_user, or episode_1_tool_2 for the second result of that
// episode.
std::string user_label(uint64_t n) { return "episode_" + std::to_string(n) + "_user"; }
std::string tool_label(uint64_t n, size_t m) { return "episode_" + std::to_string(n) + "_tool_" + std::to_string(m); }

// Leaves out quotes, slashes, dots and shell operators, so a compound command such as "cargo test
// && make all" is never taken for a plain check.
bool check_word_ok(char c) { return dovek_text::is_ascii_alnum(c) || c == ' ' || c == '-' || c == '_'; }

// The words are views into text, which must outlive them.
std::vector<std::string_view> ascii_words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && dovek_text::is_ascii_space(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !dovek_text::is_ascii_space(text[i])) ++i;
    // False after trailing blanks, where no word began; this keeps empty words out of the count
    // that is_check_shape switches on.
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

bool is_cargo_check(std::string_view w) { return w == "check" || w == "clippy" || w == "test"; }
// Keeps an option from standing where a target or package name belongs: "make test" qualifies,
// "make -n" does not.
bool is_free_word(std::string_view w) { return !w.starts_with('-'); }

// The build and test commands whose exit code says something about the project.
bool is_check_shape(std::string_view command) {
  auto words = ascii_words(command);
  // The word count selects the shape and anything unlisted is refused. "cargo test -p core" passes
  // with four words, but "cargo test core" fails because its third word is not one of the listed
  // flags.
  switch (words.size()) {
    case 2:
      return (words[0] == "cargo" && is_cargo_check(words[1])) || (words[0] == "make" && is_free_word(words[1]));
    case 3:
      return words[0] == "cargo" && is_cargo_check(words[1]) &&
             (words[2] == "--lib" || words[2] == "--workspace" || words[2] == "--all-targets");
    case 4:
      return words[0] == "cargo" && is_cargo_check(words[1]) &&
             (words[2] == "-p" || words[2] == "--package" || words[2] == "--test") && is_free_word(words[3]);
    default:
      return false;
  }
}

// The check text of a tool result that ran a recognised check, if it is one.
std::optional<std::string> check_text(std::string_view tool_name, const ShellCommand* shell) {
  // Null when the record carries no shell data, and for each result that came through the
  // projection of an oversized line.
  if (!shell) return std::nullopt;
  const auto* exited = std::get_if<ShellExited>(&shell->state.value);
  // A command that has not exited, or whose code is unknown, proves nothing and gives no check.
  if (!exited || !exited->code) return std::nullopt;
  // The name comes from the recorded call, so a result whose call was not seen arrives as
  // "unknown" and stops here.
  if (tool_name != "shell" && tool_name != "shell_wait" && tool_name != "write_stdin") return std::nullopt;
  std::string_view command = dovek_text::trim_white_space(shell->command);
  if (command.size() > kMaxCheckCommandBytes || !std::ranges::all_of(command, check_word_ok)) return std::nullopt;
  if (dovek_config::redaction::contains_likely_secret(command) || !is_check_shape(command)) return std::nullopt;
  // Failures count as well as successes: the text may read "cargo test exited with code 101".
  return std::string(command) + " exited with code " + std::to_string(*exited->code);
}

// The id is printed verbatim in the check line, so it must be short, plain and not resemble a
// secret. An empty id fails too.
bool call_id_shown(std::string_view id) {
  if (id.empty() || id.size() > kMaxCallIdBytes) return false;
  bool plain = std::ranges::all_of(id, [](char c) { return dovek_text::is_ascii_alnum(c) || c == '_' || c == '-'; });
  return plain && !dovek_config::redaction::contains_likely_secret(id);
}

// The bounded append to an episode's text: the prefix and at most 4,096 bytes of the body, as
// far as the episode's room goes, then a newline while there is room. The body bytes appended.
size_t append_bounded(std::string& text, std::string_view prefix, std::string_view body) {
  // The subtraction relies on text never being longer than kMaxEpisodeBytes. Each append keeps
  // that true: both parts are cut to the room left, and the newline is added only below the limit.
  text += cut(prefix, kMaxEpisodeBytes - text.size());
  std::string_view part = cut(cut(body, kMaxAppendBodyBytes), kMaxEpisodeBytes - text.size());
  text += part;
  if (text.size() < kMaxEpisodeBytes) text += '\n';
  // Counts the body alone, so a caller can compare it with the body's size to learn whether
  // something was cut off.
  return part.size();
}

// What is gathered between a user message and the end of its turn. It reaches the results only
// through finish_episode.
struct Episode {
  std::string text;
  std::string user_text;
  std::vector<std::pair<std::string, std::string>> checks;  // tool label, check line
  std::optional<std::string> assistant_outcome;
  std::map<std::string, std::string> call_names;  // call id to the redacted tool name
  // Counts the results recorded so far and supplies the number in the tool label, starting at 1.
  size_t tool_results = 0;
  // Once set, finish_episode discards the whole episode, so exchanges that used the memory tools
  // do not become evidence themselves.
  bool used_memory_tool = false;
};

// The episodes of one range: at most one open, the finished ones rendered into the transcript.
class EpisodeBuilder {
 public:
  uint64_t finished() const { return finished_; }
  bool is_open() const { return episode_.has_value(); }

  // Replaces an episode that is still open without rendering it: a second user message before the
  // turn ended discards the first. The evidence copy keeps the full sanitized text, while the
  // rendered text holds what append_bounded let in.
  void begin_episode(std::string_view text) {
    Episode fresh;
    fresh.user_text = sanitize_text(text);
    append_bounded(fresh.text, "User request [" + user_label(number()) + "]:\n", fresh.user_text);
    episode_ = std::move(fresh);
  }

  void drop() { episode_.reset(); }

  // For projected lines, which report the use of a memory tool as a flag instead of listing the
  // calls.
  void mark_memory_tool() {
    if (episode_) episode_->used_memory_tool = true;
  }

  void note_tool_call(const fmt::PersistedToolCall& call) {
    if (!episode_) return;
    std::string_view name = call.effective_call().first;
    if (name.size() >= 7 && name.starts_with("memory_")) episode_->used_memory_tool = true;
    // The name is redacted before it is stored, since it is printed later in a receipt. A repeated
    // call id takes the latest name.
    episode_->call_names.insert_or_assign(call.call_id, redact_text(name));
  }

  void add_outcome(std::string_view text) {
    if (!episode_) return;
    std::string sanitized = sanitize_text(text);
    std::string prefix = "Assistant outcome (context only): [episode_" + std::to_string(number()) + "_assistant]\n";
    size_t appended = append_bounded(episode_->text, prefix, sanitized);
    // Shortens the stored outcome to the bytes that really went into the episode, so it never
    // claims text the transcript does not show.
    sanitized.resize(appended);
    episode_->assistant_outcome = std::move(sanitized);
  }

  void record_tool_result(std::string_view call_id, bool is_error, const ShellCommand* shell) {
    // Results beyond the limit leave neither a receipt nor a check.
    if (!episode_ || episode_->tool_results >= kMaxToolResults) return;
    Episode& e = *episode_;
    std::string label = tool_label(number(), ++e.tool_results);
    auto known = e.call_names.find(std::string(call_id));
    // An id without a recorded call gets the name "unknown". That happens when the call sat in an
    // oversized line, whose projection registers no names.
    std::string name = known == e.call_names.end() ? "unknown" : std::string(cut(known->second, kMaxToolNameBytes));
    append_bounded(e.text, "", "Tool receipt [" + label + "]: " + name + " " + (is_error ? "error" : "success"));
    auto check = check_text(name, shell);
    if (!check || !call_id_shown(call_id)) return;
    std::string line = *check + " (call " + std::string(call_id) + ")";
    // A check becomes evidence only if its line fitted completely. A cut one may remain in the
    // text, but nothing can cite it.
    if (append_bounded(e.text, "Observed check [" + label + "]: ", line) == line.size())
      e.checks.emplace_back(std::move(label), std::move(line));
  }

  void finish_episode() {
    if (!episode_) return;
    Episode e = std::move(*episode_);
    // Closes the episode before any return, so a second call is harmless. That occurs when a final
    // assistant message finished the episode and the turn's end follows.
    episode_.reset();
    // Returns before the counter moves, so the discarded episode's number goes to the next one and
    // the numbering has no gaps.
    if (e.used_memory_tool) return;
    finished_ = saturating_add(finished_, 1);
    // Equals what number() returned while the episode was open, so the keys made here match the
    // labels already written into its text.
    uint64_t n = finished_;
    // The flag separates the two kinds of evidence: false for the user's words, true for an
    // observed check.
    evidence_.insert_or_assign(user_label(n), EvidenceEntry{std::move(e.user_text), false});
    for (auto& [label, line] : e.checks) evidence_.insert_or_assign(label, EvidenceEntry{std::move(line), true});
    if (e.assistant_outcome) outcomes_.insert_or_assign(n, std::move(*e.assistant_outcome));
    // Each piece is cut to the room left, which keeps the transcript within kMaxTranscriptBytes
    // and this subtraction from wrapping. Evidence and outcomes were stored above, regardless of
    // that room.
    if (!transcript_.empty()) transcript_ += cut("\n\n", kMaxTranscriptBytes - transcript_.size());
    transcript_ += cut("Episode " + std::to_string(n) + ":\n", kMaxTranscriptBytes - transcript_.size());
    transcript_ += cut(e.text, kMaxTranscriptBytes - transcript_.size());
  }

  // The take functions move the results out, so each is meant to be called once, after the last
  // line was handled.
  std::string take_transcript() { return std::move(transcript_); }
  std::map<std::string, EvidenceEntry> take_evidence() { return std::move(evidence_); }
  std::map<uint64_t, std::string> take_outcomes() { return std::move(outcomes_); }

 private:
  // The number the open episode will have if it finishes; it does not change while the episode
  // stays open.
  uint64_t number() const { return saturating_add(finished_, 1); }

  std::string transcript_;
  std::optional<Episode> episode_;
  uint64_t finished_ = 0;
  std::map<std::string, EvidenceEntry> evidence_;
  std::map<uint64_t, std::string> outcomes_;
};

uint64_t count_markers(std::string_view text) {
  uint64_t count = 0;
  for (size_t at = text.find(kRedactedMarker); at != std::string_view::npos;
       at = text.find(kRedactedMarker, at + kRedactedMarker.size()))
    ++count;
  return count;
}

MemoryError malformed_raw(std::string text) { return MemoryError(MemoryError::MalformedRaw{std::move(text)}); }

// One line of the range as it arrives: its first bytes kept for decoding, and, once it grows
// past them, the bounded projection of the whole line.
struct PendingLine {
  // The absolute position of the line's first byte; handle() recognises the session header by
  // offset 0.
  uint64_t offset = 0;  // in the file
  uint64_t length = 0;
  std::string kept;
  std::optional<scan::ProjectionScan> projection;

  // Uses the full length, newline included: a line of exactly kMaxLineBytes is decoded, one byte
  // more is projected.
  bool oversized() const { return length > kMaxLineBytes; }
  void take(std::string_view piece) {
    // Cannot wrap, because kept never grows past kMaxLineBytes; once it is full, room is 0 and
    // later pieces only add to length.
    size_t room = kMaxLineBytes - kept.size();
    kept.append(piece.substr(0, std::min(room, piece.size())));
    length = saturating_add(length, piece.size());
    if (!oversized()) return;
    if (!projection) {
      // Fed only once the line outgrows what decoding keeps: a short line needs no projection.
      projection.emplace(kMaxLineBytes);
      // kept already holds the start of this piece, so only the rest of it follows. With a limit
      // of 10, 8 bytes kept and a piece of 5, the projection gets the 10 kept bytes and then the
      // last 3.
      projection->feed(kept);
      if (piece.size() > room) projection->feed(piece.substr(room));
    } else {
      projection->feed(piece);
    }
  }
  // Must run between lines: it also discards the projection, which handle() has moved from by
  // then.
  void reset(uint64_t next_offset) {
    offset = next_offset;
    length = 0;
    kept.clear();
    projection.reset();
  }
};

enum class Next { Go, Stop };

class RangeReader {
 public:
  RangeReader(uint64_t start, bool starts_inside) : start_(start), starts_inside_(starts_inside) {}

  EpisodeBuilder episodes;
  // The time of the last line that was decoded or projected, not the latest one; it stays 0 if
  // there was none.
  int64_t last_record_at = 0;

  // Fails only for a broken session header. Other bad lines cost the open episode, and reading
  // goes on.
  [[nodiscard]] std::expected<Next, MemoryError> handle(PendingLine& line, bool complete) {
    bool first = std::exchange(first_, false);
    // A range that begins in the middle of a line has only a fragment first, so nothing can be
    // extracted; its bytes still count as consumed.
    if (first && starts_inside_) {
      episodes.drop();
      return Next::Stop;
    }
    bool header = line.offset == 0;
    // The range or the file ended before the newline. The fragment may belong to the open episode,
    // which is dropped instead of being rendered incomplete.
    if (!complete) {
      if (header) return std::unexpected(malformed_raw("memory source snapshot ended inside the session header"));
      episodes.drop();
      return Next::Stop;
    }
    if (line.oversized()) {
      if (header) return std::unexpected(malformed_raw("session header exceeds the extraction record limit"));
      project(std::move(*line.projection).finish());
    } else {
      auto decoded = fmt::read_line(line.kept);
      if (!decoded) {
        if (header && start_ == 0) return std::unexpected(MemoryError(std::move(decoded.error())));
        const auto& e = decoded.error();
        std::string at_line = std::to_string(e.line), at_column = std::to_string(e.column);
        // Logs the position of the fault and none of the line's content.
        dovek_log::warn(kLogTarget, "memory extraction skipped malformed session line",
                        {{"line", at_line}, {"column", at_column}});
        // The lost line could have been a tool call or a stop, so the episode around it can no
        // longer be trusted to be whole.
        episodes.drop();
      } else {
        use(*decoded);
      }
    }
    return episodes.finished() >= kMaxEpisodes ? Next::Stop : Next::Go;
  }

 private:
  void use(const fmt::SessionLine& line) {
    using K = fmt::ItemKind;
    const fmt::SessionItem& item = line.item;
    switch (item.kind()) {
      case K::User:
        episodes.begin_episode(item.get<K::User>().text);
        break;
      case K::Assistant:
        assistant(item.get<K::Assistant>());
        break;
      case K::ToolResult: {
        const auto& r = item.get<K::ToolResult>();
        // The pointer refers into the decoded line and is used only during this call.
        episodes.record_tool_result(r.call_id, r.is_error, r.shell_command ? &*r.shell_command : nullptr);
        break;
      }
      case K::TurnComplete:
        episodes.finish_episode();
        break;
      // Turns that did not start from a typed user message: they end whatever episode is open
      // without rendering it.
      case K::UserShell:
      case K::BrowserActionComplete:
      case K::GoalTurn:
      case K::AutomationTurn:
      case K::TaskNotification:
      case K::AgentMessageTurn:
      case K::RootMessageTurn:
        episodes.drop();
        break;
      // Other kinds of record leave the open episode untouched.
      default:
        break;
    }
    last_record_at = line.ts.seconds;
  }

  void assistant(const fmt::AssistantItem& a) {
    if (!episodes.is_open()) return;
    // An answer that was broken off makes the whole episode void, including the checks already
    // seen.
    if (a.stopped_early) {
      episodes.drop();
      return;
    }
    // A message with tool calls is an intermediate step: its text is not kept, and the episode
    // stays open for the results.
    if (!a.tool_calls.empty()) {
      for (const auto& call : a.tool_calls) episodes.note_tool_call(call);
      return;
    }
    // Blank text still finishes the episode, just without an outcome.
    if (!dovek_text::trim_white_space(a.text).empty()) episodes.add_outcome(a.text);
    episodes.finish_episode();
  }

  // Handles an oversized line from its bounded projection, following the rules of use() with less
  // data: an assistant line here yields no outcome and no call names.
  void project(std::optional<scan::BoundedExtractionLine> projected) {
    using P = scan::BoundedExtractionLine;
    if (!projected) {
      dovek_log::warn(kLogTarget, "memory extraction skipped malformed or oversized session line");
      episodes.drop();
      return;
    }
    if (const auto* user = std::get_if<P::UserText>(&projected->value)) {
      episodes.begin_episode(user->text);
    } else if (const auto* a = std::get_if<P::Assistant>(&projected->value)) {
      if (episodes.is_open()) {
        if (a->stopped_early) {
          episodes.drop();
        } else {
          // Has to come before finishing, which reads the flag and closes the episode.
          if (a->used_memory_tool) episodes.mark_memory_tool();
          if (!a->has_tool_calls) episodes.finish_episode();
        }
      }
    } else if (const auto* r = std::get_if<P::ToolResult>(&projected->value)) {
      episodes.record_tool_result(r->call_id, r->is_error, nullptr);
    } else if (std::holds_alternative<P::OtherTurn>(projected->value)) {
      episodes.drop();
    }
    last_record_at = projected->ts.seconds;
  }

  uint64_t start_;
  bool starts_inside_;
  bool first_ = true;
};

}  // namespace

std::string redact_text(std::string_view text) {
  std::string out = dovek_config::redaction::redact_value(text);
  // Both markers are ten bytes, so the replacement keeps every length.
  constexpr std::string_view kLibraryMarker = dovek_config::redaction::kRedactedValue;
  static_assert(kLibraryMarker.size() == kRedactedMarker.size());
  for (size_t at = out.find(kLibraryMarker); at != std::string::npos; at = out.find(kLibraryMarker, at)) {
    out.replace(at, kLibraryMarker.size(), kRedactedMarker);
    // Resumes behind the marker just written; the equal lengths leave the rest of the text in
    // place.
    at += kRedactedMarker.size();
  }
  return out;
}

std::string sanitize_text(std::string_view text) {
  std::string out = redact_text(text);
  // Cuts after redaction, so a secret lying across the limit is seen whole by the redactor and not
  // as an unrecognisable half.
  out.resize(dovek_text::floor_char_boundary(out, kMaxSanitizedBytes));
  return out;
}

std::expected<std::optional<ExtractionInput>, MemoryError> prepare_extraction(const std::filesystem::path& transcript,
                                                                              std::string_view session_id,
                                                                              uint64_t start, uint64_t end) {
  // An empty or reversed range gives no input and is no error; the same goes for a range in which
  // no byte could be read.
  if (start >= end) return std::nullopt;
  auto fd = dovek_fs::file::open_regular(transcript);
  if (!fd) return std::unexpected(MemoryError(std::move(fd.error())));
  bool starts_inside = false;
  if (start > 0) {
    char before = 0;
    auto n = dovek_fs::file::read_at(fd->get(), start - 1, &before, 1);
    if (!n) return std::unexpected(MemoryError(std::move(n.error())));
    // Reading nothing just before start means the file is shorter than the range claims, which is
    // an error and not an empty result.
    if (*n == 0) {
      return std::unexpected(MemoryError(dovek_fs::io::IoError::custom(
          dovek_fs::io::ErrorKind::UnexpectedEof, "unexpected end of file before the extraction range")));
    }
    // With the bytes "a\nb", start 2 follows a newline and begins a line, while start 1 follows
    // "a" and lies inside one.
    starts_inside = before != '\n';
  }
  if (auto sought = dovek_fs::file::seek(fd->get(), start); !sought)
    return std::unexpected(MemoryError(std::move(sought.error())));

  dovek_formats::Sha256 digest;
  uint64_t consumed = 0;
  RangeReader reader(start, starts_inside);
  PendingLine line;
  line.reset(start);
  std::array<char, kReadChunkBytes> buffer;
  uint64_t remaining = end - start;
  bool stopped = false;
  while (!stopped && remaining > 0) {
    // Limits the request to the bytes left, so nothing at or after end is read or hashed.
    auto n = dovek_fs::file::read_some(fd->get(), buffer.data(), std::min<uint64_t>(buffer.size(), remaining));
    if (!n) return std::unexpected(MemoryError(std::move(n.error())));
    if (*n == 0) break;
    remaining -= *n;
    std::string_view chunk(buffer.data(), *n);
    while (!chunk.empty()) {
      size_t newline = chunk.find('\n');
      size_t take = newline == std::string_view::npos ? chunk.size() : newline + 1;
      std::string_view piece = chunk.substr(0, take);
      chunk.remove_prefix(take);
      // Hashing and counting advance together before the line is judged, so skipped lines are
      // included and the hash matches the recorded byte range exactly.
      digest.update(piece);
      consumed = saturating_add(consumed, piece.size());
      line.take(piece);
      // The line continues in the next chunk; PendingLine keeps what has arrived.
      if (newline == std::string_view::npos) break;
      auto next = reader.handle(line, /*complete=*/true);
      if (!next) return std::unexpected(std::move(next.error()));
      line.reset(saturating_add(start, consumed));
      if (*next == Next::Stop) {
        // The break leaves only the inner loop; this flag ends the outer one and also skips the
        // handling of a partial line below.
        stopped = true;
        break;
      }
    }
  }
  if (!stopped && line.length > 0) {
    auto next = reader.handle(line, /*complete=*/false);
    if (!next) return std::unexpected(std::move(next.error()));
  }
  if (consumed == 0) return std::nullopt;

  ExtractionInput input;
  input.transcript = reader.episodes.take_transcript();
  // Counts the markers in the final, bounded transcript, not all replacements made while reading.
  input.redaction_count = count_markers(input.transcript);
  input.evidence = reader.episodes.take_evidence();
  input.outcomes = reader.episodes.take_outcomes();
  // byte_end follows the bytes consumed, not the request: with start 100, 50 bytes consumed and
  // end 1000 it is 150.
  input.source = raw::MemorySource{.session_id = std::string(session_id),
                                   .byte_start = start,
                                   .byte_end = saturating_add(start, consumed),
                                   .generated_at = reader.last_record_at,
                                   .content_hash = digest.finish_hex()};
  return input;
}

// Appends one-line titles of earlier project tasks to the transcript. Both failures return before
// the loop, so an error leaves the input unchanged.
std::expected<void, MemoryError> ExtractionInput::attach_prior_tasks(const store::MemoryStore& store) {
  auto recent = store::recall::recent_candidates(store);
  if (!recent) return std::unexpected(std::move(recent.error()));
  if (!recent->project) return std::unexpected(std::move(recent->project.error()));
  for (const auto& candidate : *recent->project) {
    // Passes over candidates newer than the last record of this range, so the text never cites an
    // account later than its source.
    if (candidate.category != raw::kTaskCategory || candidate.generated_at > source.generated_at) continue;
    std::string_view title = candidate.text;
    if (size_t nl = title.find('\n'); nl != std::string_view::npos) {
      title = title.substr(0, nl);
      if (title.ends_with('\r')) title.remove_suffix(1);
    }
    std::string line =
        "\nPrior project account [" + candidate.id + "]: " + std::string(cut(title, kMaxPriorTitleBytes));
    // Ends at the first title that does not fit, even if a shorter one follows. An id is stored
    // only after its line went in, so prior_account_ids matches what the transcript shows.
    if (transcript.size() + line.size() > kMaxTranscriptBytes) break;
    transcript += line;
    prior_account_ids.insert(candidate.id);
  }
  return {};
}

}  // namespace dovek_memory::extraction
