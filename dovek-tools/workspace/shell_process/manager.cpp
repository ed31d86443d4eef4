#include "dovek-tools/workspace/shell_process/manager.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>

#include "async/loop.h"
#include "async/race.h"
#include "async/task.h"
#include "dovek-tools/workspace/process_environment.h"
#include "dovek-tools/workspace/shell_process/entry.h"
#include "env/environment.h"
#include "process/pipes.h"
#include "text/text.h"
#include "text/utf8.h"

namespace dovek_tools::shell_process {

using dovek_async::Async;
using dovek_execution_contracts::cancel::CancelToken;
using dovek_execution_contracts::progress::ToolChunkTx;
using Err = types::ShellProcessError;

namespace {

// Variables of the program's own that commands do not inherit: the managed toolchain's keys.
constexpr std::string_view kOwnSecrets[] = {"NORV_API_KEY", "NORV_SESSION_TOKEN"};

// Terminations that run side by side, each on its process's loop, and how many of them had to
// signal. A termination counts its signal before it counts itself done.
struct StopTally {
  std::atomic<size_t> remaining{0};
  std::atomic<uint64_t> signalled{0};
  std::shared_ptr<dovek_async::Waiters> done = std::make_shared<dovek_async::Waiters>();
};

Async<void> terminate_counted(std::shared_ptr<ProcessEntry> e, std::shared_ptr<StopTally> tally) {
  bool signalled = co_await terminate(std::move(e), /*mark_stopped=*/true);
  if (signalled) tally->signalled.fetch_add(1);
  tally->remaining.fetch_sub(1);
  tally->done->notify_all();
}

Async<void> end_displaced(std::shared_ptr<ProcessEntry> e) { co_await terminate(std::move(e), /*mark_stopped=*/false); }

Async<bool> terminate_on_loop(std::shared_ptr<ProcessEntry> e, bool mark_stopped) {
  const auto& owner = *e;
  auto op = on_loop(owner, [e = std::move(e), mark_stopped] { return terminate(e, mark_stopped); });
  co_return co_await std::move(op);
}

}  // namespace

ShellProcessManager::ShellProcessManager(std::optional<std::string> session_id) : session_id_(std::move(session_id)) {}

std::shared_ptr<ShellProcessManager> ShellProcessManager::for_session(std::string session_id) {
  return std::shared_ptr<ShellProcessManager>(new ShellProcessManager(std::move(session_id)));
}
std::shared_ptr<ShellProcessManager> ShellProcessManager::without_session() {
  return std::shared_ptr<ShellProcessManager>(new ShellProcessManager(/*session_id=*/std::nullopt));
}

void ShellProcessManager::set_base_environment(std::map<std::string, std::string, std::less<>> env) {
  base_env_.store(std::make_shared<const Variables>(std::move(env)));
}

dovek_env::Environment ShellProcessManager::command_environment() const {
  auto base = base_env_.load();
  Variables env = base ? *base : workspace_tools::process_environment().variables();
  for (auto name : kOwnSecrets) env.erase(std::string(name));
  if (session_id_) env["VELMORA_DOVEK_SESSION_ID"] = *session_id_;
  else env.erase("VELMORA_DOVEK_SESSION_ID");
  return dovek_env::Environment(std::move(env), std::nullopt);
}

std::shared_ptr<ProcessEntry> ShellProcessManager::entry(uint64_t id) {
  auto table = processes_.load();
  auto it = table->find(id);
  return it == table->end() ? nullptr : it->second;
}

void ShellProcessManager::remove(uint64_t id) {
  dovek_async::change_published(processes_, [id](Table& t) { return t.erase(id) > 0; });
}

size_t ShellProcessManager::size() { return processes_.load()->size(); }

std::vector<std::shared_ptr<ProcessEntry>> ShellProcessManager::entries() {
  auto table = processes_.load();
  std::vector<std::shared_ptr<ProcessEntry>> out;
  for (auto& [id, e] : *table) out.push_back(e);
  return out;
}

Async<RunResult> ShellProcessManager::launch(LaunchRequest req) {
  std::optional<Clock::time_point> deadline;
  if (req.timeout_secs) {
    // Any lifetime the monotonic clock can hold from now on is a deadline.
    const auto now = Clock::now();
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
    if (*req.timeout_secs == 0 || *req.timeout_secs > static_cast<uint64_t>(room))
      co_return std::unexpected(Err{Err::InvalidTimeout{}});
    deadline = now + std::chrono::seconds(static_cast<int64_t>(*req.timeout_secs));
  }
  if (auto host = norv()) {
    // Written here, on the blocking pool, the launcher is found by command() without file work.
    auto writing = host->write_launcher();
    if (auto written = co_await std::move(writing); !written)
      co_return std::unexpected(Err{Err::SpawnFailed{std::move(written.error())}});
  }
  auto spec = command(req);
  if (!spec) co_return std::unexpected(std::move(spec.error()));
  // On the blocking pool: sh is searched for along the PATH and started in its folder. Its pipes
  // are registered on this loop below.
  auto spawning = dovek_async::run_off_loop([&spec] { return dovek_process::spawn(*spec); });
  auto spawned = co_await std::move(spawning);
  if (!spawned) co_return std::unexpected(Err{Err::SpawnFailed{spawned.error().message()}});
  std::shared_ptr<dovek_process::Child> child = std::move(*spawned);
  if (req.writable_stdin && !child->in) {
    child->signal_process(SIGKILL);
    co_return std::unexpected(Err{Err::SpawnFailed{"failed to capture writable child stdin"}});
  }
  // The process belongs to the loop of its launcher (one of its runtime's loops for a launcher
  // elsewhere): its readers and watchers run there, and so does every later operation on it.
  auto ex = co_await dovek_async::current_executor();
  auto loop = dovek_async::runtime_loop(ex);
  if (!loop) {
    auto here = start(shared_from_this(), std::move(req), std::move(child), deadline);
    co_return co_await std::move(here);
  }
  auto op = dovek_async::call(
      *loop, [self = shared_from_this(), req = std::move(req), child = std::move(child), deadline]() mutable {
        return start(std::move(self), std::move(req), std::move(child), deadline);
      });
  co_return co_await std::move(op);
}

Async<RunResult> ShellProcessManager::start(std::shared_ptr<ShellProcessManager> self, LaunchRequest req,
                                            std::shared_ptr<dovek_process::Child> child,
                                            std::optional<Clock::time_point> deadline) {
  auto ex = co_await dovek_async::current_executor();
  auto out = std::make_shared<dovek_process::PipeReader>(ex, std::move(child->out));
  auto err = std::make_shared<dovek_process::PipeReader>(ex, std::move(child->err));
  std::shared_ptr<dovek_process::PipeWriter> in;
  if (req.writable_stdin) in = std::make_shared<dovek_process::PipeWriter>(ex, std::move(child->in));
  uint64_t id = self->take_process_id();
  auto e = std::make_shared<ProcessEntry>(id, child, req.command, req.timeout_secs, req.writable_stdin, self->norv(),
                                          dovek_async::loop_of(ex));
  e->stdin_pipe = std::move(in);
  e->open_streams = 2;
  start_watchers(ex, e, std::move(out), std::move(err), deadline, std::move(req.structured_stdout));
  dovek_async::change_published(self->processes_, [id, &e](Table& t) {
    t[id] = e;
    return true;
  });
  if (self->stop_in_progress_.load() > 0) co_await terminate(e, /*mark_stopped=*/true);
  co_await self->prune_over_limit();
  co_return co_await wait_for_output(*self, e, req.yield_ms, req.cancel, req.progress, req.wait_kind);
}

Async<RunResult> ShellProcessManager::launch_unless_cancelled(LaunchRequest req) {
  if (req.cancel.is_cancelled()) co_return std::unexpected(Err{Err::CancelledBeforeLaunch{}});
  req.wait_kind = WaitKind::Poll;  // the canvas previews' way in: a cancelled first wait leaves them running
  co_return co_await launch(std::move(req));
}

Async<void> ShellProcessManager::prune_over_limit() {
  auto all = entries();
  if (all.size() <= kMaxEntries) co_return;
  struct Meta {
    Clock::time_point last;
    uint64_t id;
    bool running;
  };
  std::vector<Meta> metas;
  for (auto& e : all) metas.push_back({e->last_active(), e->id.load(), !e->exit_status()});
  std::vector<Meta> running;
  for (auto& m : metas)
    if (m.running) running.push_back(m);
  std::sort(running.begin(), running.end(), [](const Meta& a, const Meta& b) { return a.last > b.last; });
  std::vector<uint64_t> protected_ids;
  for (size_t i = 0; i < running.size() && i < 8; ++i) protected_ids.push_back(running[i].id);
  std::stable_sort(metas.begin(), metas.end(), [](const Meta& a, const Meta& b) {
    if (a.running != b.running) return !a.running;
    return a.last < b.last;
  });
  size_t want = all.size() - kMaxEntries;
  std::vector<uint64_t> picked;
  for (auto& m : metas) {
    if (picked.size() == want) break;
    if (std::find(protected_ids.begin(), protected_ids.end(), m.id) != protected_ids.end()) continue;
    picked.push_back(m.id);
  }
  for (uint64_t id : picked) {
    auto e = entry(id);
    remove(id);
    if (e && !e->exit_status()) co_await terminate_on_loop(e, /*mark_stopped=*/false);
  }
}

Async<RunResult> ShellProcessManager::poll(uint64_t id, uint64_t window_ms, CancelToken cancel,
                                           std::optional<ToolChunkTx> progress) {
  co_return co_await write_stdin(id, "", window_ms, std::move(cancel), std::move(progress));
}

Async<RunResult> ShellProcessManager::write_stdin(uint64_t id, std::string chars, uint64_t window_ms,
                                                  CancelToken cancel, std::optional<ToolChunkTx> progress) {
  auto e = entry(id);
  if (!e) co_return std::unexpected(Err{Err::UnknownProcess{id}});
  e->touch();
  const auto& owner = *e;
  auto op = on_loop(owner, [self = shared_from_this(), e = std::move(e), chars = std::move(chars), window_ms,
                            cancel = std::move(cancel), progress = std::move(progress)]() mutable {
    return write_on_loop(std::move(self), std::move(e), std::move(chars), window_ms, std::move(cancel),
                         std::move(progress));
  });
  co_return co_await std::move(op);
}

Async<RunResult> ShellProcessManager::write_on_loop(std::shared_ptr<ShellProcessManager> self,
                                                    std::shared_ptr<ProcessEntry> e, std::string chars,
                                                    uint64_t window_ms, CancelToken cancel,
                                                    std::optional<ToolChunkTx> progress) {
  const uint64_t id = e->id.load();
  auto turn = co_await e->ops.turn();
  WaitKind kind = WaitKind::Poll;
  if (!chars.empty()) {
    if (e->exit_status()) co_return std::unexpected(Err{Err::AlreadyFinished{id}});
    auto stdin_turn = co_await e->stdin_writes.turn();
    if (!e->writable_stdin) co_return std::unexpected(Err{Err::StdinNotWritable{id}});
    if (e->stdin_closed || !e->stdin_pipe) co_return std::unexpected(Err{Err::StdinClosed{id}});
    std::shared_ptr<dovek_process::PipeWriter> pipe = e->stdin_pipe;
    size_t written = 0;
    while (written < chars.size()) {
      if (cancel.is_cancelled()) co_return std::unexpected(Err{Err::WriteCancelled{id, written, chars.size()}});
      auto op = pipe->write_some(std::string_view(chars).substr(written));
      std::optional<std::pair<size_t, std::optional<std::string>>> r;
      auto wrote = dovek_async::into(std::move(op), r);
      auto cancelled = cancel.cancelled();
      auto race = dovek_async::first_of(std::move(wrote), std::move(cancelled));
      if (co_await std::move(race) == 1) r.reset();
      if (!r) co_return std::unexpected(Err{Err::WriteCancelled{id, written, chars.size()}});
      if (r->second || r->first == 0) {
        e->close_stdin();
        if (r->second) co_return std::unexpected(Err{Err::WriteFailed{id, *r->second}});
        co_return std::unexpected(Err{Err::StdinClosed{id}});
      }
      written += r->first;
    }
    kind = WaitKind::InputDelivered;
  }
  co_return co_await wait_for_output(*self, e, window_ms, cancel, progress, kind);
}

Async<RunResult> ShellProcessManager::stop_process(uint64_t id) {
  auto e = entry(id);
  if (!e) co_return std::unexpected(Err{Err::UnknownProcess{id}});
  e->touch();
  const auto& owner = *e;
  auto op = on_loop(owner, [self = shared_from_this(), e = std::move(e)]() mutable {
    return stop_on_loop(std::move(self), std::move(e));
  });
  co_return co_await std::move(op);
}

Async<RunResult> ShellProcessManager::stop_on_loop(std::shared_ptr<ShellProcessManager> self,
                                                   std::shared_ptr<ProcessEntry> e) {
  auto turn = co_await e->ops.turn();
  OutputBuffer buf;
  stream_pending_output(*e, buf, /*progress=*/std::nullopt);
  if (auto st = e->exit_status())
    co_return co_await finalize_exited(*self, e, *st, std::move(buf), /*progress=*/std::nullopt);
  // A termination already under way (a deadline's, a stop-all's) ends the process first: the
  // answer is then that of the process's own end.
  if (!co_await terminate(e, /*mark_stopped=*/true))
    if (auto st = e->exit_status())
      co_return co_await finalize_exited(*self, e, *st, std::move(buf), /*progress=*/std::nullopt);
  co_await wait_streams_closed(e, std::chrono::milliseconds(500));
  stream_pending_output(*e, buf, /*progress=*/std::nullopt);
  const uint64_t id = e->id.load();
  self->remove(id);
  ShellRunOutput o = base_output(*e);
  o.content = append_status_line(std::move(buf).finalize(), "Process stopped with session ID " + std::to_string(id));
  o.state.kind = ShellRunState::StoppedByUser;
  o.state.exit_code = 0;
  co_return o;
}

Async<uint64_t> ShellProcessManager::stop_all() {
  std::vector<uint64_t> ids;
  for (auto& [id, e] : *processes_.load()) ids.push_back(id);
  uint64_t n = 0;
  for (uint64_t id : ids) {
    auto r = co_await stop_process(id);
    if (r) ++n;
  }
  co_return n;
}

Async<uint64_t> ShellProcessManager::request_stop_all() {
  // Counted first: a launch that registers after the table is taken sees the count and stops
  // its process itself.
  stop_in_progress_.fetch_add(1);
  auto taken = processes_.exchange(std::make_shared<const Table>());
  auto tally = std::make_shared<StopTally>();
  tally->remaining = taken->size();
  auto ex = co_await dovek_async::current_executor();
  for (auto& [id, e] : *taken) dovek_async::detach(e->loop ? e->loop->executor() : ex, terminate_counted(e, tally));
  std::function<bool()> all_done = [tally] { return tally->remaining.load() == 0; };
  auto wait = dovek_async::wait_until(tally->done, std::move(all_done));
  co_await std::move(wait);
  stop_in_progress_.fetch_sub(1);
  co_return tally->signalled.load();
}

std::vector<ShellProcessInfo> ShellProcessManager::snapshot_running() {
  std::vector<ShellProcessInfo> out;
  for (auto& e : entries()) {
    if (e->exit_status()) continue;
    out.push_back({e->id.load(), e->command, e->recent.load()->texts()});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.process_id < b.process_id; });
  return out;
}

void ShellProcessManager::adopt(ShellProcessManager& source) {
  auto taken = source.processes_.exchange(std::make_shared<const Table>());
  uint64_t theirs = source.next_process_id_.load();
  uint64_t mine = next_process_id_.load();
  while (mine < theirs && !next_process_id_.compare_exchange_weak(mine, theirs)) {
  }
  // An adopted process keeps the id its session knows it by; the one it displaces here leaves
  // the table.
  std::vector<std::shared_ptr<ProcessEntry>> displaced;
  dovek_async::change_published(processes_, [&](Table& t) {
    displaced.clear();
    for (auto& [id, e] : *taken) {
      auto& slot = t[id];
      if (slot) displaced.push_back(slot);
      slot = e;
    }
    return true;
  });
  // Its readers would keep it alive, unreachable, for as long as it runs: it is ended as a pruned
  // process is.
  for (auto& e : displaced) {
    if (e->loop) dovek_async::detach(e->loop->executor(), end_displaced(e));
    else e->child->kill();
  }
}

}  // namespace dovek_tools::shell_process
