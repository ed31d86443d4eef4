/*
 * Cuts a conversation back to its first messages, in memory and in the transcript file, and finds
 * the message index at which a turn begins. Both jobs walk the file through scan_lines, so they
 * count alike: a message adds one and a compaction resets the count to one. truncate_to trims
 * memory first, then turns the message count into a byte offset, cuts the file there, removes the
 * spool files of the dropped lines and reloads the state from what is left. rollback_user
 * withdraws just the newest message.
 */
#include <limits>
#include <set>

#include "dovek-core/session/budget/context_budget.h"
#include "dovek-core/session/chat_session.h"
#include "dovek-core/session/detail.h"
#include "dovek-core/session/transcript/history.h"
#include "fs/file.h"
#include "log/log.h"
#include "session-store/reader.h"
#include "session-store/spool.h"
#include "text/text.h"

namespace dovek_core::session {

namespace fmt = dovek_session_store::format;
using fmt::ItemKind;

namespace {

constexpr std::string_view kTruncateTarget = "dovek_core::session::truncate";

// RepeatedShell is a further line of a shell run already counted. It adds no message, yet a cut
// that keeps the run must keep this line too, so it is not Nothing.
enum class LineClass : uint8_t { Nothing, Message, Compaction, RepeatedShell };

// The line covers bytes start up to, but not including, end. The key is its turn id or, without
// one, its offset: a line at byte 120 becomes "record-120". Lines that do not decode have an empty
// key.
struct ScannedLine {
  uint64_t start = 0;
  uint64_t end = 0;
  LineClass cls = LineClass::Nothing;
  bool user = false;
  std::string key;
};

// Walks the transcript's lines with their own handle, classifying each as the history counts it.
// Lines that do not decode as records, those that are not UTF-8 among them, count for nothing;
// one that cannot be a record is read in pieces and never held whole.
template <class F>
[[nodiscard]] std::expected<void, dovek_fs::io::IoError> scan_lines(const std::filesystem::path& path, F&& on_line) {
  auto fd = dovek_fs::file::open_regular(path);
  if (!fd) return std::unexpected(fd.error());
  dovek_fs::file::LineReader reader(fd->get());
  std::set<std::string> shell_keys;
  std::string line;
  while (true) {
    uint64_t start = reader.consumed();
    auto next = dovek_session_store::reader::next_line(reader, line);
    if (!next) {
      // Only a failed read ends it, and that is an I/O error.
      const auto* io = next.error().io();
      return std::unexpected(
          io ? *io : dovek_fs::io::IoError::custom(dovek_fs::io::ErrorKind::Other, next.error().message()));
    }
    if (next->bytes == 0) break;
    ScannedLine s;
    s.start = start;
    s.end = reader.consumed();
    if (next->held) {
      if (auto parsed = fmt::read_line(line)) {
        ItemKind kind = parsed->item.kind();
        s.key = parsed->turn_id ? *parsed->turn_id : "record-" + std::to_string(start);
        if (kind == ItemKind::Compaction) {
          s.cls = LineClass::Compaction;
        } else if (kind == ItemKind::UserShell && !shell_keys.insert(s.key).second) {
          s.cls = LineClass::RepeatedShell;
        } else if (history::is_message_kind(kind)) {
          s.cls = LineClass::Message;
          s.user = kind == ItemKind::User;
        }
      }
    }
    on_line(s);
  }
  return {};
}

}  // namespace

// Without a file on disk the answer is an empty index, not an error; the error is kept for failed
// reads.
std::expected<std::optional<size_t>, dovek_fs::io::IoError> ChatSession::history_index_of_turn(
    std::string_view turn_id) const {
  if (!writer || !writer->is_materialized()) return std::optional<size_t>();
  uint64_t count = 0;
  std::optional<size_t> found;
  auto r = scan_lines(writer->path(), [&](const ScannedLine& s) {
    if (s.cls == LineClass::Message) {
      // The first user message of the turn wins, and later ones in the same turn do not move the
      // index.
      if (!found && s.user && s.key == turn_id) found = count;
      count = context_budget::saturating_add(count, 1);
    } else if (s.cls == LineClass::Compaction) {
      // Earlier messages are folded into the compaction, so an index found before it no longer
      // points at anything. The compaction takes place 0.
      found.reset();
      count = 1;
    }
  });
  if (!r) return std::unexpected(r.error());
  return found;
}

// Keeps the first `count` messages; a count at or above the current length changes nothing. File
// errors are logged, not returned, and memory stays trimmed even then.
void ChatSession::truncate_to(size_t count) {
  if (count >= history.size()) return;
  history.resize(count);
  image_index.forget();
  // Receipts are keyed by message index, so those at or past the new length belong to dropped
  // messages.
  std::erase_if(working_set.receipts, [&](const auto& r) { return r.first >= count; });
  if (count == 0) working_set.user_messages.clear();
  usage.last_prompt_tokens.reset();
  usage.last_effective_speed.reset();
  usage.estimated_input_tokens.reset();
  post_compaction_prompt_tokens.reset();
  context_budget.calibration.reset();
  if (usage.revision != 0) {
    usage.context_tokens.reset();
    usage.revision = context_budget::saturating_add(usage.revision, 1);
  }
  if (!writer) return;

  // Stays 0 for a file not yet materialized.
  uint64_t cut = 0;
  if (writer->is_materialized()) {
    uint64_t total = 0;
    uint64_t file_end = 0;
    auto r = scan_lines(writer->path(), [&](const ScannedLine& s) {
      // With user at 0-100, assistant at 100-250, usage at 250-300, user at 300-400 and count 2,
      // the assistant sets the cut to 250, the usage line leaves it there and the next user moves
      // it to 300, so the usage record is kept. Later lines start from a count of 3 and change
      // nothing, unless a compaction brings the count back down.
      uint64_t before = total;
      if (s.cls == LineClass::Compaction) total = 1;
      else if (s.cls == LineClass::Message) total = context_budget::saturating_add(total, 1);
      bool message_line = s.cls != LineClass::Nothing;
      if (message_line && total == count) cut = s.end;
      else if (before == count) cut = s.start;
      file_end = s.end;
    });
    if (!r) {
      dovek_log::warn(kTruncateTarget, "native history offset scan failed", {{"error", r.error().message()}});
      return;
    }
    // With no more messages on file than kept, nothing after them is cut: trailing state
    // records (a goal, usage) stay with the messages they follow.
    if (total <= count) cut = file_end;
  }

  // The pointers must be read before the cut, as they stand in the lines it removes. The files go
  // only after the cut succeeds; otherwise surviving records would name missing files.
  std::vector<fmt::SpoolPointer> pointers;
  if (auto p = writer->spool_pointers_after(cut)) {
    pointers = std::move(*p);
  } else {
    dovek_log::warn(kTruncateTarget, "spool pointer scan failed; orphans may remain", {{"error", p.error().message()}});
  }
  if (auto r = writer->truncate_to(cut); !r) {
    dovek_log::warn(kTruncateTarget, "session writer truncate_to failed", {{"error", r.error().message()}});
    return;
  }
  for (const auto& p : pointers) {
    dovek_session_store::spool::cleanup_spool_pointer(writer->spool_dir(), writer->session_id(), p);
  }

  auto loaded = writer->is_materialized()
                    ? dovek_session_store::reader::load_before(writer->path(), std::numeric_limits<uint64_t>::max())
                    : std::expected<dovek_session_store::reader::LoadedSession, fmt::StorageError>(
                          std::unexpected(fmt::StorageError::not_found("session file not materialized")));
  if (!loaded) {
    dovek_log::warn(kTruncateTarget, "session goal reload after truncate failed",
                    {{"error", loaded.error().message()}});
  } else {
    // The file now decides: the trimmed history is replaced by what the remaining records restore
    // to.
    history = history::restore(*loaded);
    image_index.forget();
    std::optional<uint64_t> last_prompt;
    std::optional<fmt::Speed> speed;
    uint64_t prev_input = 0;
    uint64_t prev_revision = 0;
    // Follows the same rule for the last prompt size as replay_usage, since the values cleared
    // above may still be known from the usage records that were kept.
    for (const auto& item : loaded->items) {
      if (const auto* u = item.get_if<ItemKind::Usage>()) {
        if (u->last_prompt_tokens) {
          last_prompt = u->last_prompt_tokens;
        } else if (u->context_tokens && u->revision != prev_revision) {
          last_prompt =
              u->input_tokens >= prev_input ? std::optional<uint64_t>(u->input_tokens - prev_input) : std::nullopt;
        }
        speed = u->last_effective_speed;
        prev_input = u->input_tokens;
        prev_revision = u->revision;
      } else if (item.kind() == ItemKind::Compaction) {
        last_prompt.reset();
      }
    }
    usage.last_prompt_tokens = last_prompt;
    usage.last_effective_speed = speed;
    // When the remaining transcript names a model other than the current one, its reasoning is
    // dropped, as on a model switch.
    if (loaded->meta.model != model) history::strip_reasoning(history);
    goal = std::move(loaded->goal);
  }
  // Written last, so that the snapshot lands behind the cut and carries the recomputed prompt
  // size.
  if (usage.revision != 0) persist_usage_snapshot(usage);
}

// Takes off whatever message is newest without checking its kind, so it must run before anything
// follows the user message. A failed file rollback is only logged, and memory stays rolled back.
void ChatSession::rollback_user() {
  if (!history.empty()) history.pop_back();
  image_index.forget();
  usage.estimated_input_tokens.reset();
  if (writer) {
    if (auto r = writer->rollback_user(); !r) {
      dovek_log::warn(detail::kPersistenceTarget, "session writer rollback_user failed",
                      {{"error", r.error().message()}});
    }
  }
  if (usage.revision != 0) {
    usage.context_tokens.reset();
    usage.revision = context_budget::saturating_add(usage.revision, 1);
    persist_usage_snapshot(usage);
  }
  turn_user_appended = false;
}

}  // namespace dovek_core::session
