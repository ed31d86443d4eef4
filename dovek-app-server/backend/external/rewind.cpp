/*
 * Takes a conversation back to just before a chosen turn, in both the agent's native session and
 * the saved transcript. edit_message moves to the session's loop, takes its place among the inputs
 * and holds the state while edit_in_turn checks the request and finds the turn's boundary. Codex
 * then reverts its own thread under a saved intent, while Pi and Claude Code continue in a fork
 * that replaces the driver. The native side changes first and the transcript follows, so a
 * transition guard stays armed in between and closes the session if the two may disagree. File
 * work runs on the blocking pool with references into the awaiting coroutine, which must therefore
 * stay suspended until it is done.
 */
#include "dovek-app-server/backend/external/rewind.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <utility>

#include "async/awaitable.h"
#include "async/task.h"
#include "dovek-app-server/backend/external/agent.h"
#include "dovek-app-server/backend/external/attachments.h"
#include "dovek-app-server/backend/external/rules.h"
#include "dovek-app-server/backend/external/session.h"
#include "dovek-app-server/backend/external/settings.h"
#include "dovek-app-server/backend/external/turns.h"
#include "dovek-app-server/live/prepare.h"
#include "fs/file.h"
#include "harness/claude.h"
#include "harness/permissions.h"
#include "log/log.h"
#include "session-store/format/line.h"
#include "session-store/read.h"
#include "session-store/reader.h"
#include "session-store/writer.h"

namespace dovek_app_server::backend::external::rewind {

namespace {

namespace v1 = dovek_protocol::v1;
namespace fmt = dovek_session_store::format;
namespace overlay = dovek_session_store::overlay;
using fmt::ItemKind;
using fmt::Record;

constexpr const char* kTarget = "dovek_app_server::backend::external::rewind";
constexpr const char* kBusy = "Edit once the agent is connected and its work has finished";
constexpr const char* kCodexTurnUnknown = "The original Codex turn could not be identified";
constexpr const char* kCodexRewindFailed = "Codex could not rewind this conversation: ";

std::unexpected<Error> fail(v1::ErrorCode code, std::string text) {
  return std::unexpected(error(code, std::move(text)));
}

// An internal failure whose cause goes to the log, not to the client.
std::unexpected<Error> internal(const char* text, const std::string& cause) {
  // The client sees only the fixed text, while the cause stays in the log.
  dovek_log::warn(kTarget, text, {{"error", cause}});
  return fail(v1::ErrorCode::Internal, text);
}

uint64_t unix_ms(const dovek_formats::Timestamp& ts) {
  const int64_t ms = ts.unix_ms();
  // A time before 1970 becomes 0; casting a negative number to unsigned would give a huge one and
  // upset the time window used for Pi.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// The turn ids the transcript still holds.
std::set<std::string, std::less<>> turns_of(const dovek_session_store::reader::LoadedSession& loaded) {
  // Many items can share a turn, and the set keeps each id once.
  return {loaded.item_ids.begin(), loaded.item_ids.end()};
}

// The overlay changed under its lock; `change` gives false (with the cause) to give up.
template <class F>
[[nodiscard]] std::expected<void, std::string> change_overlay(const std::filesystem::path& transcript, F change) {
  // Held until return, so reading, changing and writing form one step for others that take the
  // same lock.
  auto lock = overlay::metadata_lock(transcript);
  if (!lock) return std::unexpected(lock.error().message());
  if (auto regular = overlay::check_session_file(transcript); !regular)
    return std::unexpected(regular.error().message());
  auto stored = overlay::read_overlay(transcript);
  if (!stored) return std::unexpected(stored.error().message());
  // Giving up here comes before the write, so the stored overlay stays as it was.
  if (auto changed = change(*stored); !changed) return changed;
  if (auto written = overlay::write_overlay(transcript, *stored); !written)
    return std::unexpected(written.error().message());
  return {};
}

// The replacement is checked as a turn start would check it; nothing is started or kept.
[[nodiscard]] dovek_async::Async<std::expected<void, Error>> check_replacement(const ExternalSession& session,
                                                                               const ExternalState& s, Agent& agent,
                                                                               const live::ImportClaims& claims,
                                                                               v1::ThreadRewindRequest& request) {
  // Moves the replacement out of the caller's request; only its other fields may be used
  // afterwards.
  auto checked = session.checked_input(request.thread_id, std::move(request.replacement), std::nullopt);
  if (!checked) co_return std::unexpected(checked.error());
  // An id that was already used would make the replacement look like a repeat of an earlier input.
  if (input_id_used(s.input_ids, checked->id)) co_return fail(v1::ErrorCode::Conflict, kInputIdUsed);
  std::vector<attachments::Attachment> claimed;
  if (!checked->attachments.empty()) {
    auto claiming = claims.claim(session.thread_id(), checked->id, import_ids(*checked), agent.model());
    auto got = co_await std::move(claiming);
    if (!got) co_return std::unexpected(got.error());
    claimed = std::move(*got);
  }
  co_return attachments::validate(claimed, agent.takes_images());
}

// Codex reverts its own thread; the intent is saved first so that a crash between the revert and
// the cut of the transcript is settled by the next reopening.
[[nodiscard]] dovek_async::Async<std::expected<void, Error>> revert_codex(
    std::shared_ptr<const ExternalSession> session, ExternalState& s, std::shared_ptr<Agent> agent,
    const std::string& turn_id, const Boundary& at) {
  if (!agent->can_edit()) co_return fail(v1::ErrorCode::InvalidParams, "This Codex session does not support editing");
  std::string native;
  // The recorded native id is preferred. Without it the turn is looked up in Codex by its first
  // item, and with neither the edit is refused before anything changes.
  if (at.native_turn) {
    native = *at.native_turn;
  } else if (at.first_item) {
    auto reading = agent->read_history(*at.first_item, /*by_item=*/true);
    auto found = co_await std::move(reading);
    if (!found) co_return fail(v1::ErrorCode::Internal, found.error().text());
    // The lookup worked but no turn holds the item, which is reported apart from a failed read.
    if (!*found) co_return fail(v1::ErrorCode::InvalidParams, kCodexTurnUnknown);
    native = std::move(**found);
  } else {
    co_return fail(v1::ErrorCode::InvalidParams, kCodexTurnUnknown);
  }
  // The permission is saved as well, because cutting the transcript can remove the record that
  // last set it; finish writes it back.
  const CodexRewind intent{.turn_id = turn_id,
                           .native_turn = native,
                           .permission = std::string(dovek_harness::permissions::name(agent->permission()))};
  // The overlay and the transcript are changed on the blocking pool: the overlay's lock may be
  // held a while by another process.
  auto saving = dovek_async::run_blocking(session->blocking(), [&s, &intent] { return save_intent(s.writer, intent); });
  if (auto saved = co_await std::move(saving); !saved) co_return std::unexpected(saved.error());

  // From here Codex and the transcript may differ, so returning with the guard armed closes the
  // session.
  TransitionGuard guard(session);
  auto reverting = agent->revert(native);
  if (auto reverted = co_await std::move(reverting); !reverted) {
    auto refused = fail(v1::ErrorCode::Internal, kCodexRewindFailed + reverted.error().text());
    // A refusal changed nothing in Codex; any other failure leaves the intent to the reopening.
    if (reverted.error().kind() == AgentError::Kind::CodexRejected) {
      // The intent must go, or the next reopening would act on a revert that did not happen. If it
      // cannot be cleared, the guard stays armed.
      auto clearing =
          dovek_async::run_blocking(session->blocking(), [&s] { return save_intent(s.writer, std::nullopt); });
      if (auto cleared = co_await std::move(clearing); !cleared) co_return std::unexpected(cleared.error());
      guard.disarm();
    }
    co_return refused;
  }
  using Cut = std::expected<dovek_session_store::reader::LoadedSession, Error>;
  // The references point into this coroutine's frame, which stays alive because the result is
  // awaited before it goes on.
  auto cutting = dovek_async::run_blocking(session->blocking(), [&s, &at, &intent]() -> Cut {
    if (auto done = finish(s.writer, /*found=*/true, at.offset, intent); !done) return std::unexpected(done.error());
    // The largest offset means no upper bound, so the whole transcript left after the cut is
    // loaded.
    auto loaded = dovek_session_store::reader::load_before(s.writer.path(), UINT64_MAX);
    if (!loaded) return std::unexpected(reopen_transcript_error());
    return std::move(*loaded);
  });
  auto loaded = co_await std::move(cutting);
  if (!loaded) co_return std::unexpected(loaded.error());
  // Memory is brought in line with the shortened transcript: native ids and input ids of turns
  // that are gone are dropped.
  const auto kept = turns_of(*loaded);
  prune_native_ids(s.native_turns, kept);
  // Input ids of the turns cut away may be sent again, as after a reopening.
  std::erase_if(s.input_ids, [&](const std::string& id) { return !kept.contains(id); });
  guard.disarm();
  co_return std::expected<void, Error>{};
}

// Pi and Claude Code go on in a fork made before the native message that began the turn.
[[nodiscard]] dovek_async::Async<std::expected<void, Error>> fork_before(std::shared_ptr<const ExternalSession> session,
                                                                         ExternalState& s, std::shared_ptr<Agent> agent,
                                                                         const Boundary& at) {
  // The fork starts from the native session that held the turn, so without its identity there is
  // nothing to fork.
  if (!at.identity) co_return fail(v1::ErrorCode::InvalidParams, "Native session identity is unavailable");
  std::optional<std::string> message;
  if (agent->kind() == ExternalAgent::Claude) {
    // The native id recorded for a Claude Code turn is its user message's.
    if (at.native_turn) message = at.native_turn;
    else if (at.first_item) message = dovek_harness::claude::Claude::user_id_from_item(*at.first_item);
  } else {
    // The entry is found in Pi's session file, read on the blocking pool.
    auto finding = dovek_async::run_blocking(
        session->blocking(), [&at, &agent, cwd = s.writer.cwd()]() -> std::expected<std::string, AgentError> {
          // A recorded number names the entry exactly: "12" searches the window {12, 12} without
          // the prompt. A recorded id that is not a number is an error and is not retried by time.
          if (at.native_turn) {
            if (auto number = pi_turn_number(*at.native_turn))
              return agent->prompt_entry(*at.identity, cwd, {*number, *number}, std::nullopt);
          } else if (at.ended) {
            // Without a number the entry is sought by its prompt between the turn's start and end,
            // so the turn must have a recorded end.
            return agent->prompt_entry(*at.identity, cwd, {at.prompt_at, at.ended_at}, at.prompt);
          }
          return std::unexpected(AgentError(AgentError::Kind::PiHistoryChanged));
        });
    if (auto entry = co_await std::move(finding)) message = std::move(*entry);
  }
  // For Pi, the cause of a failed search is folded into this one message.
  if (!message) co_return fail(v1::ErrorCode::InvalidParams, "The native message could not be identified");
  auto forking = fork_native_session(at.offset, *at.identity, std::move(*message), session, s, std::move(agent));
  co_return co_await std::move(forking);
}

}  // namespace

// Reads a decimal number with at most one leading plus: "+42" and "42" give 42. Empty text, "+",
// "-1", "4a" and "++4" give none.
std::optional<uint64_t> pi_turn_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Checked after the plus is removed, as from_chars accepts no plus sign itself.
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Digits alone can still overflow: 18446744073709551616, one more than a uint64_t holds, gives
  // none.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

namespace {

// The next line of the transcript into `line`, up to the bound of a transcript line with its line
// feed; false at the end. A longer line is passed over piece by piece and given as empty, so that
// it is skipped like any line that does not decode, without ever being held whole.
[[nodiscard]] std::expected<bool, dovek_fs::io::IoError> next_bounded_line(dovek_fs::file::LineReader& lines,
                                                                           std::string& line) {
  line.clear();
  // `seen` tells a last line without a line feed, which is still returned, from the real end of
  // the file.
  bool seen = false, over = false;
  for (;;) {
    auto piece = lines.next_piece();
    if (!piece) return std::unexpected(piece.error());
    if (piece->empty()) return seen;
    seen = true;
    if (!over && line.size() + piece->size() > dovek_session_store::read::kMaxLineBytes) {
      over = true;
      // Swapping with a new string releases the memory, where clear() would usually keep the
      // capacity.
      std::string().swap(line);
    }
    if (!over) line.append(*piece);
    // A line that is too long is also read up to its line feed, so the next call begins at the
    // next line and not in the middle of this one.
    if (piece->back() == '\n') return true;
  }
}

}  // namespace

// Walks the transcript once and collects what an edit of the turn needs: the cut offset, the
// prompt and its times, and the native ids. A turn that is not there is no error; `found` simply
// stays false.
std::expected<Boundary, Error> boundary(const SessionWriter& writer, std::string_view turn_id) {
  constexpr const char* kUnreadable = "Could not read the saved edit point";
  Boundary at;
  // Nothing has been saved yet, so there is no file to open and no turn to find.
  if (!writer.is_materialized()) return at;
  auto file = dovek_session_store::reader::open_transcript(writer.path());
  if (!file) return internal(kUnreadable, file.error().message());
  dovek_fs::file::LineReader lines(file->get());
  std::string line;
  for (;;) {
    // Taken before the line is read, so it is the offset of the line's first byte, and a cut there
    // removes the whole line.
    const uint64_t start = lines.consumed();
    auto more = next_bounded_line(lines, line);
    if (!more) return internal(kUnreadable, more.error().message());
    if (!*more) break;
    auto parsed = fmt::read_line(line);
    // Lines that do not decode, including long ones given as empty, are passed over and do not
    // fail the edit.
    if (!parsed) continue;
    const auto* external = parsed->item.get_if<ItemKind::External>();
    // Followed only until the turn begins, which leaves the native session the turn ran in. With
    // Opened A, Forked B, the turn and then Forked C, the identity is B.
    if (external && !at.found) {
      if (const auto* opened = std::get_if<Record::Opened>(&external->event)) at.identity = opened->native_id;
      if (const auto* forked = std::get_if<Record::Forked>(&external->event)) at.identity = forked->native_id;
    }
    if (!parsed->turn_id || *parsed->turn_id != turn_id) continue;
    // The turn's first message is where it begins; a later one of the same turn is inside it.
    auto begins = [&](std::string prompt) {
      if (at.found) return;
      at.found = true;
      at.offset = start;
      at.prompt = std::move(prompt);
      at.prompt_at = unix_ms(parsed->ts);
    };
    if (const auto* user = parsed->item.get_if<ItemKind::User>()) {
      // Rebuilt from the text and images, since a search of the agent's history compares against
      // the prompt.
      begins(attachments::prompt_text(writer.path(), user->text, user->images));
      continue;
    }
    if (!external) continue;
    const auto& event = external->event;
    if (const auto* native = std::get_if<Record::NativeTurn>(&event)) {
      // The last such record of the turn wins, whereas the first item id below is kept once set.
      at.native_turn = native->native_id;
    } else if (const auto* said = std::get_if<Record::User>(&event)) {
      begins(said->text);
    } else if (const auto* text = std::get_if<Record::Text>(&event)) {
      if (!at.first_item) at.first_item = text->item_id;
    } else if (const auto* tool = std::get_if<Record::ToolStarted>(&event)) {
      if (!at.first_item) at.first_item = tool->item_id;
    } else if (std::holds_alternative<Record::TurnEnded>(event)) {
      // The end time closes the window in which Pi's entry is searched.
      at.ended = true;
      at.ended_at = unix_ms(parsed->ts);
    }
  }
  return at;
}

// Stores the intent in the overlay, or removes it when given none.
std::expected<void, Error> save_intent(const SessionWriter& writer, const std::optional<CodexRewind>& intent) {
  auto saved = change_overlay(writer.path(), [&](overlay::SessionOverlay& o) -> std::expected<void, std::string> {
    o.codex_rewind = intent;
    return {};
  });
  if (!saved) return internal("Could not save the Codex edit state", saved.error());
  return {};
}

// Completes a Codex edit once Codex has reverted. The overlay is cleared last, so a stop after the
// cut leaves the intent in place, and a later attempt can pass `found` as false and do the
// remaining steps.
std::expected<void, Error> finish(SessionWriter& writer, bool found, uint64_t offset, const CodexRewind& intent) {
  // Not found: an earlier attempt cut the transcript already and stopped before the rest.
  if (found)
    if (auto cut = writer.rewind_external(offset, std::nullopt); !cut)
      return internal("Could not rewind the Dovek transcript", cut.error().message());
  // Appended after the cut, or the cut would remove it with the turn.
  if (auto kept = writer.append_external(Record(Record::PermissionChanged{intent.permission})); !kept)
    return internal("Could not retain the current Codex permissions", kept.error().message());
  return clear_rewound_overlay(writer);
}

std::expected<void, Error> clear_rewound_overlay(const SessionWriter& writer) {
  auto cleared = change_overlay(writer.path(), [&](overlay::SessionOverlay& o) -> std::expected<void, std::string> {
    o.codex_rewind.reset();
    // Without an unread mark there is nothing to check, so the transcript need not be loaded.
    if (!o.unread_completed_turn_id) return {};
    auto loaded = dovek_session_store::reader::load_before(writer.path(), UINT64_MAX);
    if (!loaded) return std::unexpected(loaded.error().message());
    // The mark is dropped only if its turn was cut away; an unread turn before the edit point
    // keeps it.
    if (!turns_of(*loaded).contains(*o.unread_completed_turn_id)) o.unread_completed_turn_id.reset();
    return {};
  });
  if (!cleared) return internal("Could not finalize the saved edit", cleared.error());
  return {};
}

// Tells whether the newest fork is still unused, searching from the end. Forked followed by an
// interrupted turn without output is owed, while Forked followed by a text, a started tool or a
// completed turn is not.
std::optional<OwedFork> owed_fork(const std::vector<fmt::SessionItem>& items) {
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    const auto* external = it->get_if<ItemKind::External>();
    if (!external) continue;
    const auto& event = external->event;
    if (const auto* forked = std::get_if<Record::Forked>(&event)) return OwedFork{forked->source, forked->target};
    if (std::holds_alternative<Record::Text>(event) || std::holds_alternative<Record::ToolStarted>(event))
      return std::nullopt;
    // Any other outcome is passed over, as such a turn does not show that the fork was used.
    if (const auto* ended = std::get_if<Record::TurnEnded>(&event);
        ended && ended->outcome == fmt::NativeTurnOutcome::Completed)
      return std::nullopt;
  }
  return std::nullopt;
}

// Replaces the session's driver with a fork made before `message`. With `cut` the transcript is
// shortened there and the fork recorded in its place; without it the record is appended and
// nothing is removed.
dovek_async::Async<std::expected<void, Error>> fork_native_session(std::optional<uint64_t> cut, std::string identity,
                                                                   std::string message,
                                                                   std::shared_ptr<const ExternalSession> session,
                                                                   ExternalState& s, std::shared_ptr<Agent> driver) {
  // Read from the old driver so that the fork runs with the same permission and model.
  const PermissionMode mode = driver->permission();
  const std::string current_model = driver->model();
  // Codex goes through revert, so it is turned away before a process or file is touched.
  if (driver->kind() == ExternalAgent::Codex) co_return fail(v1::ErrorCode::InvalidParams, "Unexpected native fork");
  auto forking = driver->fork(
      session->executor(),
      ForkRequest{
          .identity = identity, .message = message, .model = current_model, .permission = mode, .cwd = s.writer.cwd()});
  auto forked = co_await std::move(forking);
  if (!forked) co_return fail(v1::ErrorCode::Internal, "Could not fork the selected message: " + forked.error().text());
  std::shared_ptr<Agent> fresh = std::move(*forked);
  std::optional<Error> refused;
  // Checked after the await, because the session may have disconnected while the fork was being
  // made.
  if (session->disconnected()) {
    refused = error(v1::ErrorCode::Conflict, "Reconnect before editing this message");
  } else if (const auto level = session->settings().effort;
             level && static_cast<int32_t>(*level) >= 1 && static_cast<int32_t>(*level) <= 7) {
    // Reached for levels 1 to 7. An unset level, or one such as 0, leaves the new agent's settings
    // as the fork made them; a level without a native form is sent as no effort.
    auto effort = model::native_effort(static_cast<int32_t>(*level));
    auto applying = fresh->apply_model_settings(current_model, effort ? *effort : std::nullopt);
    if (auto applied = co_await std::move(applying); !applied)
      refused =
          error(v1::ErrorCode::Internal, "Could not restore model settings after editing: " + applied.error().text());
  }
  // Nothing has been written yet, so it is enough to stop the new agent, and the old one remains
  // the session's driver.
  if (refused) {
    auto stopping = fresh->shutdown();
    co_await std::move(stopping);
    co_return std::unexpected(std::move(*refused));
  }

  TransitionGuard guard(session);
  // The source and target are what owed_fork reads back to make this fork again.
  Record record(Record::Forked{.native_id = fresh->native_identity(),
                               .source = std::move(identity),
                               .target = std::move(message),
                               .permission = std::string(dovek_harness::permissions::name(mode))});
  // The transcript's rewrite and the overlay's change are file work, done on the blocking pool.
  auto saving = dovek_async::run_blocking(session->blocking(), [&s, &cut, record = std::move(record)]() mutable {
    // Holds the first failure of the transcript or the overlay. The overlay is touched only after
    // the transcript was written, since its check reads the shortened transcript.
    std::optional<std::string> unsaved;
    if (cut) {
      if (auto rewritten = s.writer.rewind_external(*cut, std::move(record)); !rewritten)
        unsaved = rewritten.error().message();
    } else if (auto appended = s.writer.append_external(std::move(record)); !appended) {
      unsaved = appended.error().message();
    }
    if (!unsaved)
      if (auto cleared = clear_rewound_overlay(s.writer); !cleared) unsaved = cleared.error().message;
    return unsaved;
  });
  std::optional<std::string> unsaved = co_await std::move(saving);
  // Done before the failure is looked at, because the transcript may have changed even when the
  // overlay could not be written.
  session->refresh_saved_len(s);
  if (unsaved) {
    // The guard closes the session: its transcript still names the old native session.
    auto stopping = fresh->shutdown();
    co_await std::move(stopping);
    co_return internal("Could not save the native fork", *unsaved);
  }

  // The session's tasks are stopped before the old driver shuts down, so its end is not followed
  // by tasks that still work with it.
  auto stopping_tasks = session->stop_tasks();
  co_await std::move(stopping_tasks);
  auto stopping_old = driver->shutdown();
  co_await std::move(stopping_old);
  session->replace_driver(std::move(fresh));
  // The fork has just been made, so none is owed any more.
  s.pending_fork.reset();
  // Their ids belong to the old native session.
  s.native_turns.clear();
  s.native_items.clear();
  // Started only after the new driver is in place and the old ids are gone, so its events meet a
  // clean state.
  session->listen();
  guard.disarm();
  co_return std::expected<void, Error>{};
}

namespace {

// The edit within the state's turn, which it holds throughout; on the session's loop.
[[nodiscard]] dovek_async::Async<std::expected<v1::ThreadInfo, Error>> edit_in_turn(
    std::shared_ptr<const ExternalSession> session, ExternalState& s, const live::ImportClaims& claims,
    v1::ThreadRewindRequest request) {
  // A running turn, an open tool or a queued input would refer to history that the edit may
  // remove.
  if (session->disconnected() || s.turn || !s.open_tools.empty() || !s.queued.empty())
    co_return fail(v1::ErrorCode::Conflict, kBusy);

  auto agent = session->driver();
  std::optional<int32_t> saved;
  if (auto mode = session->settings().permission_mode) saved = static_cast<int32_t>(*mode);
  auto mode = permissions::permission_mode(saved, agent->kind());
  if (!mode) co_return std::unexpected(mode.error());
  // Applied before the fork or revert, as both take the permission from the agent and write it to
  // the transcript.
  auto applying = permissions::apply_permission_mode(session, *mode);
  if (auto applied = co_await std::move(applying); !applied) co_return std::unexpected(applied.error());

  // Checked before any history is changed, so a replacement that could not be sent does not cost
  // the user the old turn.
  if (request.replacement) {
    auto checking = check_replacement(*session, s, *agent, claims, request);
    if (auto checked = co_await std::move(checking); !checked) co_return std::unexpected(checked.error());
  }

  // Reading the transcript is file work, done on the blocking pool.
  auto finding =
      dovek_async::run_blocking(session->blocking(), [&s, &request] { return boundary(s.writer, request.turn_id); });
  auto at = co_await std::move(finding);
  if (!at) co_return std::unexpected(at.error());
  // A turn missing from the transcript is refused here, before the agent is touched.
  auto present = require_message_in_conversation(at->found ? std::optional<Boundary>(*at) : std::nullopt);
  if (!present) co_return std::unexpected(present.error());

  if (agent->kind() == ExternalAgent::Codex) {
    auto reverting = revert_codex(session, s, agent, request.turn_id, *at);
    if (auto reverted = co_await std::move(reverting); !reverted) co_return std::unexpected(reverted.error());
  } else {
    auto forking = fork_before(session, s, agent, *at);
    if (auto forked = co_await std::move(forking); !forked) co_return std::unexpected(forked.error());
  }

  // Stays 0 when no transcript has been written.
  uint64_t len = 0;
  if (s.writer.is_materialized()) {
    auto size = s.writer.saved_len();
    if (!size) co_return internal("Could not read the rewound transcript", size.error().message());
    len = *size;
  }
  session->set_saved_len(len);
  v1::Notification n;
  n.set_thread_rewound() = v1::ThreadRewound{.thread_id = session->thread_id(), .turn_id = request.turn_id};
  // Attached clients are told before the caller gets its result, once the history and the saved
  // length agree.
  session->notify(std::move(n));
  co_return session->thread_info();
}

[[nodiscard]] dovek_async::Async<std::expected<v1::ThreadInfo, Error>> edit_here(
    std::shared_ptr<const ExternalSession> session, const live::ImportClaims& claims, v1::ThreadRewindRequest request) {
  auto waiting = session->inputs().turn();
  // Held until this coroutine ends, so other inputs that wait for their turn do not run in the
  // middle of the edit.
  auto input_turn = co_await std::move(waiting);
  auto editing = session->with_state([session, &claims, request = std::move(request)](ExternalState& s) mutable {
    return edit_in_turn(session, s, claims, std::move(request));
  });
  co_return co_await std::move(editing);
}

}  // namespace

dovek_async::Async<std::expected<v1::ThreadInfo, Error>> edit_message(std::shared_ptr<const ExternalSession> session,
                                                                      const live::ImportClaims& claims,
                                                                      v1::ThreadRewindRequest request) {
  // Checked before the move to the session's loop, so a request for another thread does not wait
  // behind its inputs.
  if (request.thread_id != session->thread_id()) co_return fail(v1::ErrorCode::InvalidParams, "Session does not match");
  // Kept in this frame for the whole call, because the code on the session's loop holds a
  // reference into it.
  auto reached = claims_on_this_loop(claims);
  auto op = session->loop().call([session, &claims_here = *reached, request = std::move(request)]() mutable {
    return edit_here(std::move(session), claims_here, std::move(request));
  });
  co_return co_await std::move(op);
}

}  // namespace dovek_app_server::backend::external::rewind

namespace dovek_app_server::backend::external {

dovek_async::Async<std::expected<dovek_protocol::v1::ThreadInfo, dovek_protocol::v1::Error>>
ExternalSession::rewind_turn(const Requester& from, dovek_protocol::v1::ThreadRewindRequest request) const {
  // The claims are passed on by reference, so this local must live until the edit has been
  // awaited.
  auto claims = from.turn_claims();
  auto op = rewind::edit_message(shared_from_this(), *claims, std::move(request));
  co_return co_await std::move(op);
}

}  // namespace dovek_app_server::backend::external
