#include "dovek-tools/shell_process/manager.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <deque>

#include "async/asio.h"
#include "async/operators.h"
#include "async/task.h"
#include "async/waiters.h"
#include "dovek-tools/child_pipes.h"
#include "dovek-tools/shell_process/output_buffer.h"
#include "dovek-tools/workspace_tools.h"
#include "env/environment.h"
#include "execution-contracts/cancel_asio.h"
#include "text/utf8.h"

namespace dovek_tools::shell_process {

namespace asio = boost::asio;
using namespace dovek_async;
using Clock = std::chrono::steady_clock;
using dovek_execution_contracts::cancel::CancelToken;
using dovek_execution_contracts::progress::ToolChunkTx;
using Err = types::ShellProcessError;

namespace {

constexpr size_t kPendingLine = 49151, kPendingBytes = 49152, kRecentLine = 4096;
// Variables of the program's own that commands do not inherit: the managed toolchain's keys.
constexpr std::string_view kOwnSecrets[] = {"NORV_API_KEY", "NORV_SESSION_TOKEN"};

// A lock for coroutines: waiting never blocks a thread.
class AsyncLock {
 public:
  class Guard {
   public:
    explicit Guard(std::shared_ptr<AsyncLock> l) : l_(std::move(l)) {}
    Guard(Guard&&) = default;
    ~Guard() {
      if (l_) l_->release();
    }

   private:
    std::shared_ptr<AsyncLock> l_;
  };
  static Async<Guard> acquire(std::shared_ptr<AsyncLock> self) {
    std::function<bool()> ready = [self] {
      std::lock_guard lock(self->mu_);
      if (self->held_) return false;
      self->held_ = true;
      return true;
    };
    auto op = wait_until(self->waiters_, std::move(ready));
    co_await std::move(op);
    co_return Guard(self);
  }

 private:
  void release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    waiters_->notify_all();
  }
  std::mutex mu_;
  bool held_ = false;
  std::shared_ptr<Waiters> waiters_ = std::make_shared<Waiters>();
};

struct PendingOutput {
  std::deque<std::string> lines;
  uint64_t bytes = 0, truncated = 0;
  void push_line(std::string line, uint64_t dropped_before) {
    truncated += dropped_before;
    if (line.size() > kPendingLine) {
      size_t start = line.size() - kPendingLine;
      while (start < line.size() && (static_cast<unsigned char>(line[start]) & 0xC0) == 0x80) ++start;
      truncated += start;
      line.erase(0, start);
    }
    bytes += line.size() + 1;
    lines.push_back(std::move(line));
    while (bytes > kPendingBytes && !lines.empty()) {
      bytes -= lines.front().size() + 1;
      truncated += lines.front().size() + 1;
      lines.pop_front();
    }
  }
};

}  // namespace

class ProcessEntry {
 public:
  ProcessEntry(uint64_t id, std::shared_ptr<child_process::Child> child, std::string command,
               std::optional<uint64_t> timeout_secs, bool writable_stdin)
      : id(id),
        command(std::move(command)),
        timeout_secs(timeout_secs),
        writable_stdin(writable_stdin),
        child(std::move(child)) {}

  std::atomic<uint64_t> id;
  const std::string command;
  const std::optional<uint64_t> timeout_secs;
  const bool writable_stdin;
  std::shared_ptr<child_process::Child> child;
  std::shared_ptr<AsyncLock> op_lock = std::make_shared<AsyncLock>();
  std::shared_ptr<AsyncLock> stdin_lock = std::make_shared<AsyncLock>();
  std::shared_ptr<Waiters> changed = std::make_shared<Waiters>();
  std::atomic<uint64_t> version{0};
  std::atomic<bool> deadline_exceeded{false}, stop_requested{false};

  std::mutex mu;  // guards the fields below
  std::shared_ptr<child_process::PipeWriter> stdin_pipe;
  bool stdin_closed = false;
  PendingOutput pending;
  int open_streams = 0;
  std::deque<std::string> recent;
  Clock::time_point last_activity = Clock::now();

  void notify() {
    version.fetch_add(1);
    changed->notify_all();
  }
  std::optional<int> exit_status() {
    if (auto s = child->status()) return s;
    auto s = child->try_wait();
    if (s) notify();
    return s;
  }
  void touch() {
    std::lock_guard lock(mu);
    last_activity = Clock::now();
  }
  void close_stdin() {
    std::lock_guard lock(mu);
    if (stdin_pipe) {
      stdin_pipe.reset();
      stdin_closed = true;
    }
  }
  void stream_closed() {
    {
      std::lock_guard lock(mu);
      if (open_streams > 0) --open_streams;
    }
    notify();
  }
  void push_output_line(std::string line, uint64_t dropped_before) {
    {
      std::lock_guard lock(mu);
      if (recent.size() == 3) recent.pop_front();
      if (line.size() <= kRecentLine) {
        recent.push_back(line);
      } else {
        size_t cut = 4093;
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
        recent.push_back(line.substr(0, cut) + "\xE2\x80\xA6");
      }
      pending.push_line(std::move(line), dropped_before);
    }
    notify();
  }
};

namespace {

void stream_pending_output(ProcessEntry& e, OutputBuffer& buf, const std::optional<ToolChunkTx>& progress) {
  PendingOutput drained;
  {
    std::lock_guard lock(e.mu);
    std::swap(drained, e.pending);
  }
  if (drained.truncated > 0) buf.push_line("[truncated " + std::to_string(drained.truncated) + " bytes before poll]");
  for (auto& l : drained.lines) {
    if (progress) progress->send(l);
    buf.push_line(l);
  }
}

Async<void> sleep_for(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

Async<void> wait_streams_closed(std::shared_ptr<ProcessEntry> e, Clock::duration limit) {
  auto end = Clock::now() + limit;
  std::function<bool()> ready = [e] {
    std::lock_guard lock(e->mu);
    return e->open_streams == 0;
  };
  auto wait = wait_until(e->changed, std::move(ready));
  asio::steady_timer t(co_await asio::this_coro::executor, end);
  auto race = std::move(wait) || t.async_wait(asio::use_awaitable);
  co_await std::move(race);
}

// Stops the process and its group: SIGTERM, 150 ms of grace, SIGKILL. False when it had
// already exited.
Async<bool> terminate(std::shared_ptr<ProcessEntry> e, bool mark_stopped) {
  if (e->exit_status()) {
    e->close_stdin();
    co_return false;
  }
  if (mark_stopped) e->stop_requested = true;
  e->child->signal_group(SIGTERM);
  co_await sleep_for(std::chrono::milliseconds(150));
  if (!e->exit_status()) {
    e->child->signal_group(SIGKILL);
    if (!e->exit_status()) e->child->signal_process(SIGKILL);
    auto wait = child_process::wait_exit(e->child);
    co_await std::move(wait);
  }
  e->notify();
  e->close_stdin();
  co_return true;
}

// Reads one pipe line by line; lines that are not UTF-8 are kept lossily and reading goes on.
Async<void> read_lines(std::shared_ptr<ProcessEntry> e, std::shared_ptr<child_process::PipeReader> r) {
  for (;;) {
    std::string line;
    uint64_t dropped = 0;
    bool eof = false;
    for (;;) {
      size_t before = line.size();
      auto op = r->read_line(line, 65536);
      auto err = co_await std::move(op);
      if (err || line.size() == before) {
        eof = true;
        break;
      }
      if (line.back() == '\n') break;
      if (line.size() > 1 << 20) {  // keep the start and the end of a runaway line
        size_t keep_tail = kPendingLine + 4;
        dropped += line.size() - kRecentLine - keep_tail;
        line = line.substr(0, kRecentLine) + line.substr(line.size() - keep_tail);
      }
    }
    if (line.empty() && eof) break;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    while (!line.empty() && line.back() == '\r') line.pop_back();
    if (!dovek_text::is_valid_utf8(line)) line = dovek_text::lossy_utf8(line);
    e->push_output_line(std::move(line), dropped);
    if (eof) break;
  }
  e->stream_closed();
}

Async<void> watch_exit(std::weak_ptr<ProcessEntry> weak, std::shared_ptr<child_process::Child> child) {
  auto wait = child_process::wait_exit(child);
  co_await std::move(wait);
  if (auto e = weak.lock()) e->notify();
}

Async<void> enforce_deadline(std::weak_ptr<ProcessEntry> weak, Clock::time_point deadline) {
  asio::steady_timer t(co_await asio::this_coro::executor, deadline);
  co_await t.async_wait(asio::use_awaitable);
  auto e = weak.lock();
  if (!e || e->exit_status()) co_return;
  e->deadline_exceeded = true;
  co_await terminate(e, false);
}

ShellRunOutput base_output(const ProcessEntry& e) {
  ShellRunOutput o;
  o.command = e.command;
  o.process_id = e.id.load();
  return o;
}

}  // namespace

std::string append_status_line(std::string text, std::string_view line) {
  if (!text.empty() && !text.ends_with('\n')) text += '\n';
  text += line;
  return text;
}

std::pair<std::string, uint8_t> append_exit_status(std::string text, int status) {
  if ((status & 0x7F) != 0) {
    text = append_status_line(std::move(text), "Process exited without an exit code");
    return {append_status_line(std::move(text), "[killed by signal]"), 2};
  }
  return {append_status_line(std::move(text), "Process exited with code " + std::to_string((status >> 8) & 0xFF)), 1};
}

namespace {

Async<ShellRunOutput> finalize_exited(ShellProcessManager& m, std::shared_ptr<ProcessEntry> e, int status,
                                      OutputBuffer buf, std::optional<ToolChunkTx> progress) {
  e->close_stdin();
  co_await wait_streams_closed(e, std::chrono::milliseconds(500));
  stream_pending_output(*e, buf, progress);
  m.remove(e->id);
  ShellRunOutput o = base_output(*e);
  std::string content = std::move(buf).finalize();
  if (e->stop_requested) {
    if (!content.empty() && !content.ends_with('\n')) content += '\n';
    o.content = content + "(stopped by user)";
    o.state.kind = ShellRunState::StoppedByUser;
  } else if (e->timeout_secs && e->deadline_exceeded) {
    o.content =
        append_status_line(std::move(content), "Command exceeded its explicit " + std::to_string(*e->timeout_secs) +
                                                   "-second deadline and was terminated.");
    o.state.kind = ShellRunState::DeadlineExceeded;
  } else {
    auto [text, lines] = append_exit_status(std::move(content), status);
    o.content = std::move(text);
    o.ui_hidden_suffix_lines = lines;
    o.state.kind = ShellRunState::Exited;
    if ((status & 0x7F) == 0) o.state.exit_code = (status >> 8) & 0xFF;
    o.success = status == 0;
  }
  co_return o;
}

Async<ShellRunOutput> finish_cancelled_wait(ShellProcessManager& m, std::shared_ptr<ProcessEntry> e, OutputBuffer buf,
                                            WaitKind kind, std::optional<ToolChunkTx> progress) {
  if (kind == WaitKind::Foreground) {
    co_await terminate(e, false);
    co_await wait_streams_closed(e, std::chrono::milliseconds(500));
    stream_pending_output(*e, buf, progress);
    m.remove(e->id);
    ShellRunOutput o = base_output(*e);
    std::string content = std::move(buf).finalize();
    if (!content.empty() && !content.ends_with('\n')) content += '\n';
    o.content = content + "(cancelled by user)";
    o.state.kind = ShellRunState::CancelledByUser;
    co_return o;
  }
  stream_pending_output(*e, buf, progress);
  if (auto st = e->exit_status()) co_return co_await finalize_exited(m, e, *st, std::move(buf), progress);
  ShellRunOutput o = base_output(*e);
  std::string id = std::to_string(o.process_id);
  if (kind == WaitKind::Poll) {
    o.content = append_status_line(std::move(buf).finalize(), "Poll cancelled for session ID " + id);
    o.state.kind = ShellRunState::PollCancelled;
  } else {
    o.content =
        append_status_line(std::move(buf).finalize(), "Input delivered; output wait cancelled for session ID " + id);
    o.state.kind = ShellRunState::WriteWaitCancelled;
  }
  co_return o;
}

Async<ShellRunOutput> wait_for_output(ShellProcessManager& m, std::shared_ptr<ProcessEntry> e, uint64_t window_ms,
                                      CancelToken cancel, std::optional<ToolChunkTx> progress, WaitKind kind) {
  auto end = Clock::now() + std::chrono::milliseconds(window_ms);
  OutputBuffer buf;
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    uint64_t seen = e->version.load();
    stream_pending_output(*e, buf, progress);
    if (cancel.is_cancelled()) co_return co_await finish_cancelled_wait(m, e, std::move(buf), kind, progress);
    if (auto st = e->exit_status()) co_return co_await finalize_exited(m, e, *st, std::move(buf), progress);
    if (Clock::now() >= end) {
      stream_pending_output(*e, buf, progress);
      if (auto st = e->exit_status()) co_return co_await finalize_exited(m, e, *st, std::move(buf), progress);
      ShellRunOutput o = base_output(*e);
      std::string hint =
          e->writable_stdin ? "use write_stdin, shell_wait, or shell_stop" : "use shell_wait or shell_stop";
      o.content =
          append_status_line(std::move(buf).finalize(),
                             "Process running with session ID " + std::to_string(o.process_id) +
                                 "\nBackground process IDs are transient; " + hint + " before your final response.");
      o.state.kind = ShellRunState::Running;
      o.ui_hidden_suffix_lines = 2;
      co_return o;
    }
    std::function<bool()> ready = [e, seen] { return e->version.load() != seen; };
    auto changed = wait_until(e->changed, std::move(ready));
    asio::steady_timer t(ex, end);
    auto cancelled = cancel.cancelled();
    auto race = std::move(cancelled) || std::move(changed) || t.async_wait(asio::use_awaitable);
    auto r = co_await std::move(race);
    if (r.index() == 0) co_return co_await finish_cancelled_wait(m, e, std::move(buf), kind, progress);
  }
}

}  // namespace

ShellProcessManager::ShellProcessManager(std::optional<std::string> session_id) : session_id_(std::move(session_id)) {}

std::shared_ptr<ShellProcessManager> ShellProcessManager::for_session(std::string session_id) {
  return std::shared_ptr<ShellProcessManager>(new ShellProcessManager(std::move(session_id)));
}
std::shared_ptr<ShellProcessManager> ShellProcessManager::without_session() {
  return std::shared_ptr<ShellProcessManager>(new ShellProcessManager(std::nullopt));
}

void ShellProcessManager::set_base_environment(std::map<std::string, std::string, std::less<>> env) {
  std::lock_guard lock(mu_);
  base_env_ = std::move(env);
}

std::vector<std::string> ShellProcessManager::command_environment() const {
  std::map<std::string, std::string, std::less<>> env;
  {
    std::lock_guard lock(mu_);
    env = base_env_ ? *base_env_ : workspace_tools::process_environment().variables();
  }
  for (auto name : kOwnSecrets) env.erase(std::string(name));
  if (session_id_) env["VELMORA_DOVEK_SESSION_ID"] = *session_id_;
  else env.erase("VELMORA_DOVEK_SESSION_ID");
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

std::shared_ptr<ProcessEntry> ShellProcessManager::entry(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = processes_.find(id);
  return it == processes_.end() ? nullptr : it->second;
}

void ShellProcessManager::remove(uint64_t id) {
  std::shared_ptr<ProcessEntry> gone;
  std::lock_guard lock(mu_);
  if (auto it = processes_.find(id); it != processes_.end()) {
    gone = std::move(it->second);
    processes_.erase(it);
  }
}

size_t ShellProcessManager::size() {
  std::lock_guard lock(mu_);
  return processes_.size();
}

std::vector<std::shared_ptr<ProcessEntry>> ShellProcessManager::entries() {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<ProcessEntry>> out;
  for (auto& [id, e] : processes_) out.push_back(e);
  return out;
}

Async<RunResult> ShellProcessManager::launch(LaunchRequest req) {
  std::optional<Clock::time_point> deadline;
  if (req.timeout_secs) {
    if (*req.timeout_secs == 0 || *req.timeout_secs > 100ULL * 365 * 24 * 3600)
      co_return std::unexpected(Err{Err::InvalidTimeout{}});
    deadline = Clock::now() + std::chrono::seconds(*req.timeout_secs);
  }
  child_process::Spec spec;
  spec.program = "sh";
  spec.search_path = true;
  auto env = command_environment();
  for (const auto& kv : env)
    if (kv.starts_with("PATH=")) spec.path_env = kv.substr(5);
  if (spec.path_env.empty()) spec.path_env = "/usr/bin:/bin";
  spec.args = {"-c", req.command};
  spec.cwd = req.cwd;
  spec.stdin_pipe = req.writable_stdin;
  spec.new_process_group = true;
  spec.env = std::move(env);
  auto spawned = child_process::spawn(spec);
  if (!spawned) co_return std::unexpected(Err{Err::Spawn{spawned.error().message()}});
  std::shared_ptr<child_process::Child> child = std::move(*spawned);
  if (req.writable_stdin && !child->in) {
    child->signal_process(SIGKILL);
    co_return std::unexpected(Err{Err::Spawn{"failed to capture writable child stdin"}});
  }
  auto ex = co_await asio::this_coro::executor;
  auto out = std::make_shared<child_process::PipeReader>(ex, std::move(child->out));
  auto err = std::make_shared<child_process::PipeReader>(ex, std::move(child->err));
  std::shared_ptr<child_process::PipeWriter> in;
  if (req.writable_stdin) in = std::make_shared<child_process::PipeWriter>(ex, std::move(child->in));
  uint64_t id = take_process_id();
  auto e = std::make_shared<ProcessEntry>(id, child, req.command, req.timeout_secs, req.writable_stdin);
  e->stdin_pipe = std::move(in);
  e->open_streams = 2;
  asio::co_spawn(ex, read_lines(e, out), asio::detached);
  asio::co_spawn(ex, read_lines(e, err), asio::detached);
  asio::co_spawn(ex, watch_exit(e, child), asio::detached);
  if (deadline) asio::co_spawn(ex, enforce_deadline(e, *deadline), asio::detached);
  {
    std::shared_ptr<ProcessEntry> replaced;
    std::lock_guard lock(mu_);
    auto& slot = processes_[id];
    replaced = std::move(slot);
    slot = e;
  }
  if (stop_in_progress_.load() > 0) co_await terminate(e, true);
  co_await prune_over_limit();
  co_return co_await wait_for_output(*this, e, req.yield_ms, req.cancel, req.progress, req.wait_kind);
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
  for (auto& e : all) {
    bool running = !e->exit_status();
    std::lock_guard lock(e->mu);
    metas.push_back({e->last_activity, e->id.load(), running});
  }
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
    if (e && !e->exit_status()) co_await terminate(e, false);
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
  auto guard = co_await AsyncLock::acquire(e->op_lock);
  WaitKind kind = WaitKind::Poll;
  if (!chars.empty()) {
    if (e->exit_status()) co_return std::unexpected(Err{Err::ProcessFinished{id}});
    auto stdin_guard = co_await AsyncLock::acquire(e->stdin_lock);
    std::shared_ptr<child_process::PipeWriter> pipe;
    {
      std::lock_guard lock(e->mu);
      if (!e->writable_stdin) co_return std::unexpected(Err{Err::StdinNotWritable{id}});
      if (e->stdin_closed || !e->stdin_pipe) co_return std::unexpected(Err{Err::StdinClosed{id}});
      pipe = e->stdin_pipe;
    }
    size_t written = 0;
    while (written < chars.size()) {
      if (cancel.is_cancelled()) co_return std::unexpected(Err{Err::StdinWriteCancelled{id, written, chars.size()}});
      auto op = pipe->write_some(std::string_view(chars).substr(written));
      auto r = co_await dovek_execution_contracts::cancel::with_cancel(cancel, std::move(op));
      if (!r) co_return std::unexpected(Err{Err::StdinWriteCancelled{id, written, chars.size()}});
      if (r->second || r->first == 0) {
        e->close_stdin();
        if (r->second) co_return std::unexpected(Err{Err::StdinWrite{id, *r->second}});
        co_return std::unexpected(Err{Err::StdinClosed{id}});
      }
      written += r->first;
    }
    kind = WaitKind::InputDelivered;
  }
  co_return co_await wait_for_output(*this, e, window_ms, cancel, progress, kind);
}

Async<RunResult> ShellProcessManager::stop_process(uint64_t id) {
  auto e = entry(id);
  if (!e) co_return std::unexpected(Err{Err::UnknownProcess{id}});
  e->touch();
  auto guard = co_await AsyncLock::acquire(e->op_lock);
  OutputBuffer buf;
  stream_pending_output(*e, buf, std::nullopt);
  if (auto st = e->exit_status()) co_return co_await finalize_exited(*this, e, *st, std::move(buf), std::nullopt);
  co_await terminate(e, true);
  co_await wait_streams_closed(e, std::chrono::milliseconds(500));
  stream_pending_output(*e, buf, std::nullopt);
  remove(id);
  ShellRunOutput o = base_output(*e);
  o.content = append_status_line(std::move(buf).finalize(), "Process stopped with session ID " + std::to_string(id));
  o.state.kind = ShellRunState::StoppedByUser;
  co_return o;
}

Async<uint64_t> ShellProcessManager::stop_all() {
  std::vector<uint64_t> ids;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, e] : processes_) ids.push_back(id);
  }
  uint64_t n = 0;
  for (uint64_t id : ids) {
    auto r = co_await stop_process(id);
    if (r) ++n;
  }
  co_return n;
}

Async<uint64_t> ShellProcessManager::request_stop_all() {
  std::map<uint64_t, std::shared_ptr<ProcessEntry>> taken;
  {
    std::lock_guard lock(mu_);
    stop_in_progress_.fetch_add(1);
    taken.swap(processes_);
  }
  uint64_t signalled = 0;
  auto ex = co_await asio::this_coro::executor;
  std::vector<TaskHandle<bool>> tasks;
  for (auto& [id, e] : taken) tasks.push_back(spawn(ex, terminate(e, true)));
  for (auto& t : tasks) {
    auto joined = t.join();
    if (co_await std::move(joined)) ++signalled;
  }
  stop_in_progress_.fetch_sub(1);
  co_return signalled;
}

std::vector<ShellProcessInfo> ShellProcessManager::snapshot_running() {
  std::vector<ShellProcessInfo> out;
  for (auto& e : entries()) {
    if (e->exit_status()) continue;
    std::lock_guard lock(e->mu);
    out.push_back({e->id.load(), e->command, std::vector<std::string>(e->recent.begin(), e->recent.end())});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.process_id < b.process_id; });
  return out;
}

void ShellProcessManager::adopt(ShellProcessManager& source) {
  std::map<uint64_t, std::shared_ptr<ProcessEntry>> taken;
  {
    std::lock_guard lock(source.mu_);
    taken.swap(source.processes_);
  }
  uint64_t theirs = source.next_process_id_.load();
  uint64_t mine = next_process_id_.load();
  while (mine < theirs && !next_process_id_.compare_exchange_weak(mine, theirs)) {
  }
  std::lock_guard lock(mu_);
  for (auto& [id, e] : taken) {
    uint64_t key = id;
    if (processes_.count(key)) {
      key = next_process_id_.fetch_add(1);
      e->id = key;
    }
    processes_[key] = std::move(e);
  }
}

}  // namespace dovek_tools::shell_process
