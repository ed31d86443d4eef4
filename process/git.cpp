#include "process/git.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <stop_token>
#include <utility>

#include "async/awaitable.h"
#include "async/race.h"
#include "async/task.h"
#include "async/thread.h"
#include "process/drain.h"
#include "process/pipes.h"

namespace dovek_process::git {

using dovek_async::Async;
using dovek_fs::io::ErrorKind;
using dovek_fs::io::IoError;

dovek_env::Environment isolated_environment(const dovek_env::Environment& base) {
  auto variables = base.variables();
  std::erase_if(variables, [](const auto& entry) { return entry.first.starts_with("GIT_"); });
  variables["GIT_CONFIG_NOSYSTEM"] = "1";
  variables["GIT_CONFIG_GLOBAL"] = "/dev/null";
  variables["GIT_TERMINAL_PROMPT"] = "0";
  variables["GIT_OPTIONAL_LOCKS"] = "0";
  return dovek_env::Environment(std::move(variables), std::nullopt);
}

dovek_env::Environment minimal_environment(const dovek_env::Environment& base) {
  std::map<std::string, std::string, std::less<>> vars;
  for (const char* name : {"PATH", "HOME", "USERPROFILE", "SYSTEMROOT", "TEMP", "TMP"}) {
    if (auto v = base.get(name)) vars.emplace(name, std::string(*v));
  }
  vars["LC_ALL"] = "C";
  vars["GIT_TERMINAL_PROMPT"] = "0";
  vars["GIT_OPTIONAL_LOCKS"] = "0";
  return dovek_env::Environment(std::move(vars), std::nullopt);
}

dovek_env::Environment without_optional_locks(const dovek_env::Environment& base) {
  auto vars = base.variables();
  vars.insert_or_assign("GIT_OPTIONAL_LOCKS", "0");
  return dovek_env::Environment(std::move(vars), base.home());
}

namespace {

Spec spec_of(const Command& command) {
  Spec spec{.program = command.program,
            .args = command.args,
            .env = command.env,
            .cwd = command.cwd,
            .in = command.input ? Stream::Pipe : Stream::Null,
            .out = Stream::Pipe,
            .err = Stream::Pipe,
            .own_process_group = command.own_process_group,
            .on_drop = OnDrop::KillGroup,
            .search = command.search};
  if (command.search == Search::Path) spec.path = std::string(command.env.get("PATH").value_or(""));
  return spec;
}

Failure failure(Failure::Kind kind, IoError error) { return Failure{.kind = kind, .error = std::move(error)}; }
Failure failure(Failure::Kind kind) { return Failure{.kind = kind}; }

Async<void> write_input(dovek_async::Executor ex, dovek_fs::file::Fd fd, std::string_view input,
                        std::optional<IoError>& failure) {
  PipeWriter writer(std::move(ex), std::move(fd));
  while (!input.empty()) {
    auto op = writer.write_some(input);
    auto [n, error] = co_await std::move(op);
    if (error) {
      failure = IoError::custom(ErrorKind::Other, *error);
      co_return;
    }
    input.remove_prefix(n);
  }
  // The writer closes the child's input as it goes.
}

Async<void> read_output(const std::shared_ptr<Child>& child, std::string& out, size_t limit,
                        std::optional<IoError>& failure) {
  auto read_op = read_to_end(child->out, out, limit + 1);
  auto read = co_await std::move(read_op);
  if (!read) failure = read.error();
  // A child with more to say than is accepted would block on its output until the deadline.
  if (out.size() > limit) child->kill();
}

Async<void> read_diagnostics(const std::shared_ptr<Child>& child, std::string& kept, size_t limit,
                             std::optional<IoError>& failure) {
  auto read_op = read_to_end(child->err, kept, limit);
  auto read = co_await std::move(read_op);
  if (!read) {
    failure = read.error();
    co_return;
  }
  // The rest is read and dropped, so that the child never waits on a full pipe.
  const size_t chunk = limit == 0 ? kDiagnosticsKept : std::min(limit, kDiagnosticsKept);
  std::string dropped;
  while (kept.size() == limit) {
    dropped.clear();
    auto more_op = read_to_end(child->err, dropped, chunk);
    auto more = co_await std::move(more_op);
    if (!more) {
      failure = more.error();
      co_return;
    }
    if (dropped.size() < chunk) break;
  }
}

Async<void> nothing() { co_return; }

Async<void> exchange(dovek_async::Executor ex, std::shared_ptr<Child> child, std::optional<std::string_view> input,
                     std::string& out, size_t limit, std::string& err, size_t kept,
                     std::optional<IoError>& write_failure, std::optional<IoError>& read_failure) {
  auto writing = input ? write_input(ex, std::move(child->in), *input, write_failure) : nothing();
  auto reading = read_output(child, out, limit, read_failure);
  auto both = dovek_async::all_of(std::move(writing), std::move(reading));
  auto all = dovek_async::all_of(std::move(both), read_diagnostics(child, err, kept, read_failure));
  co_await std::move(all);
}

// `op`, unless `deadline` comes first: false then.
Async<bool> within(std::optional<std::chrono::steady_clock::time_point> deadline, Async<void> op) {
  if (!deadline) {
    co_await std::move(op);
    co_return true;
  }
  auto raced = dovek_async::first_of(std::move(op), dovek_async::sleep_until(*deadline));
  co_return co_await std::move(raced) == 0;
}

Async<void> reap(std::shared_ptr<Child> child) {
  child->kill();
  auto wait = wait_exit(std::move(child));
  (void)co_await std::move(wait);
}

}  // namespace

Async<std::expected<Output, Failure>> run(Command command) {
  using Kind = Failure::Kind;
  const auto deadline =
      command.time_limit ? std::optional(std::chrono::steady_clock::now() + *command.time_limit) : std::nullopt;
  // The start (git's search along the PATH, its folder, the exec) looks at the file system: on the
  // blocking pool of the caller's runtime, the pipes then read and written where the caller runs.
  auto spawning = dovek_async::run_off_loop([&command] { return spawn(spec_of(command)); });
  auto spawned = co_await std::move(spawning);
  if (!spawned) co_return std::unexpected(failure(Kind::Start, spawned.error()));
  std::shared_ptr<Child> child = std::move(*spawned);

  auto ex_op = dovek_async::current_executor();
  auto ex = co_await std::move(ex_op);
  Output output;
  std::optional<IoError> write_failure;
  std::optional<IoError> read_failure;
  std::optional<std::string_view> input;
  if (command.input) input = *command.input;
  auto talking = exchange(ex, child, input, output.out, command.output_limit, output.err, command.diagnostics_kept,
                          write_failure, read_failure);
  auto talked = within(deadline, std::move(talking));
  const bool talked_in_time = co_await std::move(talked);
  std::optional<Failure> failed;
  if (!talked_in_time) failed = failure(Kind::TimedOut);
  else if (output.out.size() > command.output_limit) failed = failure(Kind::TooMuchOutput);
  else if (read_failure) failed = failure(Kind::Read, *read_failure);
  std::optional<int> status;
  if (!failed) {
    auto exited = within(deadline, dovek_async::into(wait_exit(child), status));
    const bool exited_in_time = co_await std::move(exited);
    if (!exited_in_time) failed = failure(Kind::TimedOut);
  }
  if (failed) {
    // Killed and waited out, so that the child is reaped before the run reports.
    auto reaping = reap(child);
    co_await std::move(reaping);
    co_return std::unexpected(std::move(*failed));
  }
  if (write_failure) co_return std::unexpected(failure(Kind::Write, *write_failure));
  if (status.value_or(-1) == -1)
    co_return std::unexpected(failure(Kind::Wait, IoError::from_errno(child->wait_error())));
  output.status = ExitStatus{*status};
  co_return output;
}

namespace {

// The reading and reaping of a blocking run, on the calling thread; the reading stops at
// `deadline`, when there is one.
[[nodiscard]] std::expected<Output, Failure> finish(Child& child, const Command& command,
                                                    std::optional<std::chrono::steady_clock::time_point> deadline) {
  using Kind = Failure::Kind;
  Output output;
  auto drained =
      drain(child.out, child.err, output.out, output.err,
            DrainLimits{.out = command.output_limit, .err_kept = command.diagnostics_kept, .until = deadline});
  const bool timed_out = !drained && deadline && drained.error().raw_os_error() == ETIMEDOUT;
  const bool too_much = drained && output.out.size() > command.output_limit;
  if (too_much) child.kill();
  // A child still writing when reading stopped gets a broken pipe instead of blocking the wait.
  child.out = dovek_fs::file::Fd();
  child.err = dovek_fs::file::Fd();
  const int status = child.wait();
  if (timed_out) return std::unexpected(failure(Kind::TimedOut));
  if (!drained) return std::unexpected(failure(Kind::Read, drained.error()));
  if (too_much) return std::unexpected(failure(Kind::TooMuchOutput));
  if (status == -1) return std::unexpected(failure(Kind::Wait, IoError::from_errno(child.wait_error())));
  output.status = ExitStatus{status};
  return output;
}

}  // namespace

std::expected<Output, Failure> run_blocking(Command command) {
  using Kind = Failure::Kind;
  if (command.input) return std::unexpected(failure(Kind::Write, IoError::from_errno(EINVAL)));
  if (command.stop.stop_requested()) return std::unexpected(failure(Kind::TimedOut));
  auto spawned = spawn(spec_of(command));
  if (!spawned) return std::unexpected(failure(Kind::Start, spawned.error()));
  if (!command.time_limit && !command.stop.stop_possible()) return finish(**spawned, command, std::nullopt);

  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (command.time_limit) deadline = std::chrono::steady_clock::now() + *command.time_limit;
  std::shared_ptr<Child> child = std::move(*spawned);
  const pid_t pid = child->pid();
  const bool group = child->leads_group();
  // The run's one answer, from the thread that reads and reaps.
  auto answer = std::make_shared<std::promise<std::expected<Output, Failure>>>();
  auto answered = answer->get_future();
  auto worker = dovek_async::spawn_thread("git-run", [answer, child, command, deadline](std::stop_token) {
    answer->set_value(finish(*child, command, deadline));
  });
  // A stop request kills the child from the requesting thread; the reading thread then sees the
  // pipes close and reaps it. The request is no longer heard once the answer is in.
  std::atomic<bool> stopped{false};
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  on_stop.emplace(command.stop, std::function<void()>([&stopped, pid, group] {
                    stopped.store(true);
                    (void)signal_pid(group ? -pid : pid, SIGKILL);
                  }));
  const bool in_time = deadline ? answered.wait_until(*deadline) == std::future_status::ready : (answered.wait(), true);
  on_stop.reset();
  if (in_time) {
    worker.join();
    if (stopped.load()) return std::unexpected(failure(Kind::TimedOut));
    return answered.get();
  }
  // Past its time the child (and its group) is killed, so that nothing it started lingers; the
  // reading thread stops reading at the same time, even where a process that left the group
  // still holds the pipes, and reaps the child.
  (void)signal_pid(group ? -pid : pid, SIGKILL);
  worker.join();
  return std::unexpected(failure(Kind::TimedOut));
}

namespace {

Command asking_top(Command command) {
  command.args.emplace_back("rev-parse");
  command.args.emplace_back("--show-toplevel");
  return command;
}

[[nodiscard]] std::expected<std::string, TopFailure> top_of(std::expected<Output, Failure> ran) {
  if (!ran) return std::unexpected(TopFailure{.kind = TopFailure::Kind::Run, .run = std::move(ran.error())});
  if (!ran->status.success())
    return std::unexpected(TopFailure{.kind = TopFailure::Kind::Outside, .answer = std::move(*ran)});
  std::string path = std::move(ran->out);
  if (path.ends_with('\n')) path.pop_back();
  return path;
}

}  // namespace

Async<std::expected<std::string, TopFailure>> repository_top(Command command) {
  auto running = run(asking_top(std::move(command)));
  co_return top_of(co_await std::move(running));
}

std::expected<std::string, TopFailure> repository_top_blocking(Command command) {
  return top_of(run_blocking(asking_top(std::move(command))));
}

}  // namespace dovek_process::git
