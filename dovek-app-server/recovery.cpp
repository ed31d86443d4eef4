/*
 * Turns a list of sessions into a JSON file and back, and replays that list against the running
 * server after a restart. reopen_sessions takes the file on the blocking pool, then works through
 * the entries in file order, giving each a new connection and an Exchange that numbers its
 * requests. reopen_one sends initialize, then the resume, then the goal and the continuation where
 * they apply; the last two need the thread id that the resume returned. An entry's error comes
 * back as text and is logged after its disconnect, and the loop goes on to the next entry.
 */
#include "dovek-app-server/recovery.h"

#include <cstdio>
#include <cstdlib>

#include "async/race.h"
#include "async/task.h"
#include "config/paths.h"
#include "dovek-app-server/state.h"
#include "dovek-protocol/v1/codec.h"
#include "formats/record.h"
#include "formats/uuid.h"
#include "fs/file.h"
#include "log/log.h"

namespace dovek_app_server::recovery {

constexpr auto describe(dovek_formats::tag_t<Recovered>) {
  using namespace dovek_formats;
  using R = Recovered;
  // The order here is the key order of the written text. The stopping daemon writes these keys and
  // the next start reads them, so a renamed, added or dropped key makes a file from the other side
  // of that change unreadable.
  return record<R>("Recovered", req("sessionId", &R::session_id), req("interrupted", &R::interrupted),
                   req("goal", &R::goal), req("stoppedProcesses", &R::stopped_processes))
      .deny_unknown_fields();
}

constexpr auto describe(dovek_formats::tag_t<Recovery>) {
  using namespace dovek_formats;
  return record<Recovery>("Recovery", req("sessions", &Recovery::sessions)).deny_unknown_fields();
}

}  // namespace dovek_app_server::recovery

DOVEK_DEFINE_RECORD_CODEC(dovek_app_server::recovery::Recovered);
DOVEK_DEFINE_RECORD_CODEC(dovek_app_server::recovery::Recovery);

namespace dovek_app_server::recovery {

namespace {

std::filesystem::path recovery_file(const dovek_config::paths::Paths& paths) {
  return paths.app_server_dir() / "recovery.json";
}

}  // namespace

std::expected<Recovery, dovek_formats::ReadError> Recovery::from_json(std::string_view bytes) {
  return dovek_formats::from_json<Recovery>(bytes);
}

std::string to_json(const std::vector<Recovered>& sessions) {
  return dovek_formats::to_json(Recovery{.sessions = sessions});
}

std::expected<void, dovek_fs::atomic::AtomicWriteError> write(const dovek_config::paths::Paths& paths,
                                                              const std::vector<Recovered>& sessions) {
  return dovek_fs::atomic::atomic_write_private_detailed(recovery_file(paths), to_json(sessions));
}

std::optional<std::vector<Recovered>> take(const dovek_config::paths::Paths& paths) {
  auto path = recovery_file(paths);
  // A missing file, something that is no regular file and a file above the cap all end in the
  // silent return below, before the removal, so whatever is there stays in place.
  auto bytes = dovek_fs::file::read_regular_file(path, {.max_bytes = state::kMaxRecordBytes});
  if (!bytes) return std::nullopt;
  // A failed removal is only logged; the bytes already read are still parsed and returned.
  if (auto removed = dovek_fs::file::remove_file(path); !removed)
    dovek_log::warn(kTarget, "the update's recovery file was not removed", {{"error", removed.error().message()}});
  auto parsed = Recovery::from_json(*bytes);
  if (!parsed) {
    dovek_log::warn(kTarget, "the update's recovery file is unreadable", {{"error", parsed.error().to_string()}});
    return std::nullopt;
  }
  // An empty list comes back as an empty vector, not as nullopt, which stands for no file read or
  // no valid record.
  return std::move(parsed->sessions);
}

std::string continuation(const std::vector<std::string>& stopped_processes) {
  std::string text =
      "The Dovek daemon restarted for a Velmora update while you were working on this. Continue where you left off.";
  if (stopped_processes.empty()) return text;
  text += " The restart stopped these background processes: ";
  for (size_t i = 0; i < stopped_processes.size(); ++i) {
    if (i > 0) text += ", ";
    text += '`';
    text += stopped_processes[i];
    text += '`';
  }
  text += ". Start any you still need again.";
  return text;
}

void warn_unrecovered(std::string_view session_id, const std::optional<std::string>& error) {
  if (!error) return;
  dovek_log::warn(kTarget, "a session did not carry over the update", {{"session_id", session_id}, {"error", *error}});
}

void warn_goal_paused(const std::optional<std::string>& error) {
  dovek_log::warn(kTarget, "a paused goal did not resume after the update",
                  {{"error", error ? std::string_view(*error) : std::string_view("no answer")}});
}

ErrorReply error_reply(const dovek_protocol::v1::Error& error) {
  auto code = static_cast<int32_t>(error.code);
  // Codes 0 to 8 pass through and any other number, such as 42, becomes Unspecified. A code added
  // to the protocol above 8 needs this bound raised before callers here can tell it apart.
  return {.code = code >= 0 && code <= 8 ? error.code : dovek_protocol::v1::ErrorCode::Unspecified,
          .message = error.message};
}

Answer answer_of(std::optional<dovek_protocol::v1::Response> reply) {
  // The default ErrorReply has an empty message, which failure_text later turns into "no answer".
  if (!reply) return std::unexpected(ErrorReply{});
  if (const auto* e = reply->error()) return std::unexpected(error_reply(*e));
  return std::move(*reply);
}

namespace {

using dovek_protocol::v1::ErrorCode;
using dovek_protocol::v1::Request;

std::string failure_text(const ErrorReply& e) { return e.message.empty() ? "no answer" : e.message; }

// A goal that the resumed thread can carry on: set, and not complete.
bool goal_can_go_on(const dovek_protocol::v1::ThreadInfo& thread) {
  if (!thread.settings || !thread.settings->goal) return false;
  using dovek_protocol::v1::GoalStatus;
  // The range test leans on the numeric order of GoalStatus: a status added between Active and
  // BudgetLimited would count as one that can go on.
  const GoalStatus status = thread.settings->goal->status;
  return status >= GoalStatus::Active && status <= GoalStatus::BudgetLimited;
}

// Ends the process when no UUID can be made, so a caller never has to handle a missing id.
std::string new_input_id() {
  auto id = dovek_formats::Uuid::v4();
  if (!id) {
    std::fprintf(stderr, "%s\n", id.error().message.c_str());
    std::abort();
  }
  return id->to_string();
}

// Numbers the requests of one connection from 1 upward, so each connection needs its own Exchange.
// It keeps only a reference: the connection must outlive it and any send still running.
class Exchange {
 public:
  explicit Exchange(Connection& c) : c_(c) {}
  // The request is taken by value, so the id is set on this call's own copy and the caller can
  // send the same request again under a new id.
  dovek_async::Async<Answer> send(Request request) {
    request.id = ++last_id_;
    auto op = c_.send_request(std::move(request));
    co_return co_await std::move(op);
  }

 private:
  Connection& c_;
  uint64_t last_id_ = 0;
};

// One entry's attempt; the error that ended it, if any.
dovek_async::Async<std::optional<std::string>> reopen_one(Exchange& x, const Recovered& entry,
                                                          const ReopenTiming& timing) {
  Request init;
  init.set_initialize_request();
  auto init_op = x.send(std::move(init));
  auto initialized = co_await std::move(init_op);
  if (!initialized) co_return failure_text(initialized.error());

  Request resume;
  resume.set_thread_resume_request().session_id = entry.session_id;
  auto resume_op = x.send(std::move(resume));
  auto resumed = co_await std::move(resume_op);
  if (!resumed) co_return failure_text(resumed.error());
  const auto* thread = resumed->thread_info();
  // A reply of another kind, such as a plain acceptance, carries no thread to address and ends the
  // attempt.
  if (!thread) co_return std::string("the session did not open");
  const std::string thread_id = thread->thread_id;

  // The saved flag alone is not enough: the thread must also report, now that it is resumed, a
  // goal that can go on.
  if (entry.goal && goal_can_go_on(*thread)) {
    Request goal;
    auto& g = goal.set_thread_goal_request();
    g.thread_id = thread_id;
    g.set_resume();
    auto goal_op = x.send(std::move(goal));
    auto goal_answer = co_await std::move(goal_op);
    // A failed goal request is logged but does not end the attempt, so an interrupted turn is
    // still continued.
    if (!goal_answer)
      warn_goal_paused(goal_answer.error().message.empty() ? std::nullopt
                                                           : std::optional<std::string>(goal_answer.error().message));
  }

  std::optional<std::string> failed;
  // The goal is resumed first; the continuation then waits its turn behind the goal's, by the
  // retries on a refusal for a turn already running.
  if (entry.interrupted) {
    Request turn;
    auto& t = turn.set_turn_start_request();
    t.thread_id = thread_id;
    t.input.emplace();
    // Made once, before the loop, so that each retry carries the same input id.
    t.input->id = new_input_id();
    t.input->text = continuation(entry.stopped_processes);
    const auto deadline = dovek_async::SteadyClock::now() + timing.turn_deadline;
    for (;;) {
      auto turn_op = x.send(turn);
      auto started = co_await std::move(turn_op);
      if (started) break;
      // Only Conflict is retried; any other refusal ends the attempt at once. The deadline is
      // checked after a refusal, so at least one try is made even with a deadline of zero. With
      // the default 1800 s and a pause of 1 s that is at most about 1800 tries.
      if (started.error().code != ErrorCode::Conflict || dovek_async::SteadyClock::now() >= deadline) {
        failed = failure_text(started.error());
        break;
      }
      auto pause = dovek_async::sleep_for(timing.turn_retry);
      co_await std::move(pause);
    }
  }
  co_return failed;
}

}  // namespace

dovek_async::Async<void> reopen_sessions(dovek_config::paths::Paths paths, dovek_async::Executor blocking,
                                         Connect connect, ReopenTiming timing) {
  // The file work runs as a task of its own, so that a caller that gives up on the reopening
  // never cancels an await on the pool.
  auto ex_op = dovek_async::current_executor();
  auto ex = co_await std::move(ex_op);
  auto taking = dovek_async::spawn(ex, dovek_async::run_blocking(std::move(blocking), [paths] { return take(paths); }));
  auto join_op = taking.join();
  auto entries = co_await std::move(join_op);
  // With no record, connect is never called.
  if (!entries) co_return;
  for (const auto& entry : *entries) {
    std::unique_ptr<Connection> connection = connect();
    Exchange exchange(*connection);
    auto attempt = reopen_one(exchange, entry, timing);
    std::optional<std::string> failed = co_await std::move(attempt);
    // Awaited after a failed attempt too, so one entry's connection is closed before its error is
    // logged and the next one opens.
    auto closing = connection->disconnect();
    co_await std::move(closing);
    warn_unrecovered(entry.session_id, failed);
  }
}

}  // namespace dovek_app_server::recovery
