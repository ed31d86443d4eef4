#include "dovek-cli/cmd/native_session.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <limits>

#include "async/awaitable.h"
#include "async/runtime.h"
#include "async/signals.h"
#include "config/paths.h"
#include "dovek-toolchain/host.h"
#include "execution-contracts/cancel.h"
#include "process/child.h"
#include "session-store/format/external.h"
#include "session-store/format/storage_error.h"
#include "session-store/index.h"
#include "session-store/reader.h"

namespace velmora::cmd::chat {

namespace {

// How long a run stopped by a signal has to stop its work before the signal ends it.
constexpr std::chrono::seconds kTerminationGrace{10};
// How long its children then have between SIGTERM and SIGKILL, as an agent's stop gives them.
constexpr int kChildTermPatienceMs = 2000;

// The grace timer's signal (SIGALRM, which nothing else of the program uses) carries the ending
// signal: the children the run could not stop are stopped in stages, as their handles would have,
// their launcher folders go, and then that signal, whose handling is back to its default, ends the
// process.
void end_by(int signo) {
  dovek_toolchain::host::remove_launchers_now();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  (void)::sigaction(signo, &dfl, nullptr);
  (void)::kill(::getpid(), signo);
}

void end_after_grace(int, siginfo_t* info, void*) {
  dovek_process::stop_bound_children_now(kChildTermPatienceMs);
  end_by(info->si_value.sival_int);
}

// A second ending signal within the grace is the user insisting: the children go at once, and
// that signal ends the process.
void end_at_once(int signo) {
  dovek_process::kill_bound_children_now();
  end_by(signo);
}

// Sends `signo` to the process once `grace` has passed: a run whose stop cannot finish (its
// output blocked, every thread waiting) still ends as the signal would have ended it. A timer of
// the system, for no thread of the run may be free.
void end_by_signal_after(int signo, std::chrono::seconds grace) {
  struct sigaction on_grace {};
  on_grace.sa_sigaction = end_after_grace;
  on_grace.sa_flags = SA_SIGINFO;
  ::sigemptyset(&on_grace.sa_mask);
  if (::sigaction(SIGALRM, &on_grace, nullptr) != 0) return;
  sigevent event{};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = SIGALRM;
  event.sigev_value.sival_int = signo;
  timer_t timer;
  if (::timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) return;
  itimerspec when{};
  when.it_value.tv_sec = grace.count();
  (void)::timer_settime(timer, 0, &when, nullptr);
}

}  // namespace

std::expected<velmora_program::AgentChoice, velmora_program::CliError> resolve_native_session(
    const dovek_config::paths::Paths& paths, std::optional<velmora_program::AgentChoice> requested,
    const std::optional<std::string>& resume) {
  std::shared_ptr<dovek_session_store::reader::LoadedSession> loaded;
  return resolve_native_session(paths, requested, resume, loaded);
}

std::expected<velmora_program::AgentChoice, velmora_program::CliError> resolve_native_session(
    const dovek_config::paths::Paths& paths, std::optional<velmora_program::AgentChoice> requested,
    const std::optional<std::string>& resume, std::shared_ptr<dovek_session_store::reader::LoadedSession>& loaded) {
  loaded.reset();
  if (!resume) return requested.value_or(velmora_program::AgentChoice{});
  auto path = dovek_session_store::index::resolve_prefix(paths, *resume);
  if (!path) return std::unexpected(velmora_program::CliError(path.error().message()));
  auto read = dovek_session_store::reader::load_before(*path, std::numeric_limits<uint64_t>::max());
  if (!read) return std::unexpected(velmora_program::CliError(read.error().message()));
  velmora_program::AgentChoice saved;
  if (read->meta.model_provider == "external") {
    auto identity = read->external();
    if (!identity) return std::unexpected(velmora_program::CliError("Missing native session identity"));
    saved = velmora_program::AgentChoice{identity->first};
  }
  if (requested && *requested != saved)
    return std::unexpected(velmora_program::CliError("The requested agent does not match this saved session"));
  loaded = std::make_shared<dovek_session_store::reader::LoadedSession>(std::move(*read));
  return saved;
}

void cancel_on_interrupt(dovek_async::Runtime& runtime, const dovek_execution_contracts::cancel::CancelToken& token,
                         std::shared_ptr<std::atomic<bool>> flag, std::shared_ptr<std::atomic<int>> ended_by) {
  dovek_async::on_signals_then(
      runtime.executor(), {SIGINT, SIGTERM, SIGHUP},
      [token, flag, ended_by](int signo) {
        if (signo == SIGINT) {
          if (flag) flag->store(true);
        } else if (ended_by) {
          int none = 0;
          (void)ended_by->compare_exchange_strong(none, signo);
        }
        end_by_signal_after(signo, kTerminationGrace);
        token.cancel();
      },
      end_at_once);
}

}  // namespace velmora::cmd::chat
