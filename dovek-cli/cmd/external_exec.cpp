/*
 * Runs one prompt on an external agent and turns the outcome into an exit status. run sets up the
 * runtime, the interrupt watch, the credentials and an in-process server, then blocks on a
 * coroutine that connects a client and hands it to run_external_turn. That conversation has a
 * fixed order: initialize, start or resume a thread, start the turn, then read notifications until
 * the turn completes or fails. The cancel token and ended_by link the interrupt watch to the turn
 * loop. Whatever the conversation returns, the hub is shut down and the token refresher drained
 * before run returns.
 */
#include "dovek-cli/cmd/external_exec.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "async/awaitable.h"
#include "async/race.h"
#include "async/readiness.h"
#include "async/runtime.h"
#include "async/task.h"
#include "config/config.h"
#include "config/paths.h"
#include "daemon-link/session_transport.h"
#include "dovek-app-server/api/client.h"
#include "dovek-app-server/hub.h"
#include "dovek-app-server/server.h"
#include "dovek-app-server/workspace/workspace.h"
#include "dovek-auth/refresh.h"
#include "dovek-auth/storage.h"
#include "dovek-auth/token.h"
#include "dovek-cli/cmd/exec_printer.h"
#include "dovek-cli/cmd/exec_runtime.h"
#include "dovek-cli/cmd/external_result.h"
#include "dovek-cli/cmd/native_session.h"
#include "dovek-core/session/turns/turn_events.h"
#include "dovek-runtime/credentials.h"
#include "execution-contracts/cancel.h"
#include "formats/uuid.h"
#include "session-store/index.h"
#include "session-store/reader.h"
#include "velmora-program/agent_backend.h"
#include "velmora-program/standard_output.h"

namespace velmora::cmd::external_exec {

namespace {

namespace v1 = dovek_protocol::v1;
using dovek_execution_contracts::cancel::CancelToken;

// The client's error as people read it: a closed or unreadable connection carries no message.
velmora_program::CliError client_error(const dovek_client::ClientError& e) {
  return velmora_program::CliError(e.to_string());
}

// Sends one request and waits for its reply; a client failure, including an error reply from the
// server, becomes display text. The kind of the response is not checked here, so a caller that
// needs a payload tests for it.
[[nodiscard]] dovek_async::Async<std::expected<v1::Response, velmora_program::CliError>> call(
    const dovek_client::SessionClient& client, v1::Request request) {
  auto asking = client.request(std::move(request));
  auto answered = co_await std::move(asking);
  if (!answered) co_return std::unexpected(client_error(answered.error()));
  co_return std::move(*answered);
}

// The next notification, or none once the cancellation is set first (or the stream ended).
struct Next {
  // Exactly one of the three fields is set on return, so the caller may read notification once
  // both flags are ruled out.
  std::optional<v1::Notification> notification;
  bool cancelled = false;
  bool closed = false;
};

[[nodiscard]] dovek_async::Async<Next> next_or_cancel(const dovek_client::Notifications& notifications,
                                                      const CancelToken& cancel, bool watch_cancel) {
  Next out;
  // The outer optional tells whether a read took place, the inner one is what the read gave: none
  // there means the stream ended, which becomes closed.
  std::optional<std::optional<v1::Notification>> got;
  if (!watch_cancel) {
    auto reading = notifications.next();
    got.emplace(co_await std::move(reading));
  } else {
    // One wait for both, taking nothing: a notification that comes as the cancellation wins
    // stays for the next read.
    auto which = dovek_async::first_ready({notifications.readiness(), cancel.readiness()});
    // The number is the position in the list above: 0 for the notifications, 1 for the
    // cancellation.
    if (co_await std::move(which) == 1) {
      out.cancelled = true;
      co_return out;
    }
    auto reading = notifications.next();
    got.emplace(co_await std::move(reading));
  }
  if (!got || !*got) {
    out.closed = true;
    co_return out;
  }
  out.notification = std::move(**got);
  co_return out;
}

}  // namespace

std::string_view backend_word(velmora_program::AgentChoice agent) {
  return agent.external ? dovek_formats::enum_name(*agent.external) : std::string_view();
}

// A request that fails at any step returns an error instead of a status, and no JSON line is
// written then; a turn that fails on the server is a normal return with status 1.
dovek_async::Async<std::expected<int, velmora_program::CliError>> run_external_turn(
    const Inputs& in, const dovek_client::SessionClient& client, const dovek_client::Notifications& notifications,
    const CancelToken& cancel, const std::atomic<int>& ended_by) {
  {
    v1::Request r;
    auto& init = r.set_initialize_request();
    init.client = v1::ClientInfo{.name = "velmora-exec", .version = dovek_app_server::api::client::kServerVersion};
    // Nobody answers the agent's questions here: a turn that needs an answer fails with the hint
    // to run the agent interactively.
    init.external_sessions = true;
    auto initializing = call(client, std::move(r));
    if (auto done = co_await std::move(initializing); !done) co_return std::unexpected(done.error());
  }
  std::optional<v1::ThreadInfo> thread;
  {
    v1::Request r;
    if (!in.args.resume) {
      auto& start = r.set_thread_start_request();
      start.backend = velmora_program::external_backend(in.agent).value_or(v1::Backend::Velmora);
      start.model = in.args.model;
      start.cwd = in.trust_target;
    } else {
      auto found = dovek_session_store::index::resolve_prefix(*in.paths, *in.args.resume);
      if (!found) co_return std::unexpected(velmora_program::CliError(found.error().message()));
      // The loaded records are not used further: this read makes an unreadable session fail here,
      // before the server is asked to resume it.
      auto loaded = dovek_session_store::reader::load_before(*found, UINT64_MAX);
      if (!loaded) co_return std::unexpected(velmora_program::CliError(loaded.error().message()));
      // The full id is taken from the file's path; the text the user typed is sent only when the
      // path yields none.
      r.set_thread_resume_request().session_id = std::string(
          dovek_session_store::index::session_id_from_path(*found).value_or(std::string_view(*in.args.resume)));
    }
    auto opening = call(client, std::move(r));
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(opened.error());
    if (!opened->thread_info()) co_return std::unexpected(velmora_program::CliError("Dovek did not return a session"));
    // Copied because opened ends with this block, while the turn, the interrupt and the JSON
    // result still need the thread's ids.
    thread = *opened->thread_info();
  }
  auto drawn = dovek_formats::Uuid::v4();
  if (!drawn) co_return std::unexpected(velmora_program::CliError("Could not make a turn id"));
  // The id is chosen on this side, so the loop below can match notifications and name the turn in
  // an interrupt without reading it from the server's reply.
  const std::string turn_id = drawn->to_string();
  {
    v1::Request r;
    r.set_turn_start_request() =
        v1::TurnStartRequest{.thread_id = thread->thread_id, .input = v1::TurnInput{.id = turn_id, .text = in.prompt}};
    auto starting = call(client, std::move(r));
    if (auto started = co_await std::move(starting); !started) co_return std::unexpected(started.error());
  }
  // An interrupt that came before the turn started stops it as soon as it has.
  bool interrupt_sent = false;
  std::string text;
  auto printer = exec::TurnPrinter::for_stdout();
  int status = 0;
  for (;;) {
    // Cancellation is watched only until the interrupt is sent; a token that is already set could
    // win the wait again and send another interrupt.
    auto waiting = next_or_cancel(notifications, cancel, !interrupt_sent);
    auto next = co_await std::move(waiting);
    if (next.cancelled) {
      v1::Request r;
      r.set_turn_interrupt_request() = v1::TurnInterruptRequest{.thread_id = thread->thread_id, .turn_id = turn_id};
      auto interrupting = call(client, std::move(r));
      if (auto done = co_await std::move(interrupting); !done) co_return std::unexpected(done.error());
      interrupt_sent = true;
      // The loop keeps reading after the interrupt, since the status comes from the server's
      // completion or failure of the turn.
      continue;
    }
    if (next.closed)
      co_return std::unexpected(velmora_program::CliError("The Dovek session disconnected before the turn completed"));
    const auto& n = *next.notification;
    // Notifications for another turn id match no branch and are skipped, as are events of this
    // turn that carry no assistant text.
    if (const auto* e = n.turn_event_notification(); e && e->turn_id == turn_id) {
      if (e->event && e->event->assistant_text()) {
        if (in.args.json) {
          text += e->event->assistant_text()->text;
        } else {
          exec::print_turn_event(
              printer, dovek_core::session::turn_events::TurnEvent(
                           dovek_core::session::turn_events::AssistantText{e->event->assistant_text()->text}));
        }
      }
    } else if (const auto* c = n.turn_completed(); c && c->turn_id == turn_id) {
      // The completion's own flag decides, not the local token: a turn reported as not cancelled
      // gives 0 even if an interrupt was sent. After SIGTERM, signal 15, a cancelled turn gives
      // 143; with ended_by still 0 it gives 130.
      status = !c->cancelled ? 0 : ended_by.load() != 0 ? 128 + ended_by.load() : 130;
      break;
    } else if (const auto* f = n.turn_failed(); f && f->turn_id == turn_id) {
      // The failure text goes to stderr and the loop ends normally, so a JSON run still writes its
      // line, with stopped_early true.
      const std::string line = f->error + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
      status = 1;
      break;
    }
  }
  if (in.args.json) {
    std::optional<std::string> model;
    if (thread->settings && !thread->settings->model.empty()) model = thread->settings->model;
    const auto line = external_result::json_result_line({.backend = std::string(backend_word(in.agent)),
                                                         .model = std::move(model),
                                                         .session_id = thread->session_id,
                                                         .stopped_early = status != 0,
                                                         .text = std::move(text)});
    velmora_program::standard_output::put(stdout, line);
  } else {
    exec::print_held_text(printer);
    velmora_program::standard_output::put(stdout, "\n");
  }
  // A write that failed is reported by the entry, as for every command.
  (void)velmora_program::standard_output::flush(stdout);
  co_return status;
}

std::expected<int, velmora_program::CliError> run(Inputs in) {
  // Declared first and so destroyed last: the server below is given a plain pointer to this
  // runtime.
  std::shared_ptr<dovek_async::Runtime> owned = std::move(in.runtime);
  if (!owned) {
    owned = exec::make_runtime();
    exec::preload_libraries(*owned);
  }
  dovek_async::Runtime& async = *owned;
  // Watched before anything is launched: a signal that came while the agent started, or before
  // the turn did, would otherwise end the run at once and leave the agent running.
  CancelToken cancel;
  auto ended_by = std::make_shared<std::atomic<int>>(0);
  chat::cancel_on_interrupt(async, cancel, nullptr, ended_by);
  const auto& config = *in.config;
  auto created = dovek_auth::refresh::AuthRefresher::create(dovek_runtime::auth::oauth_config(config),
                                                            dovek_auth::storage::active(), async.blocking_executor());
  if (!created) return std::unexpected(velmora_program::CliError(created.error().to_string()));
  // The provider and the drain at the end share this one refresher, so the drain covers refreshes
  // started through the credentials.
  auto refresher = std::make_shared<const dovek_auth::refresh::AuthRefresher>(std::move(*created));
  auto credentials = std::make_shared<const dovek_runtime::credentials::RefresherProvider>(refresher);

  namespace server = dovek_app_server::server;
  auto hub = dovek_app_server::hub::SessionHub::exclusive();
  auto workspace = dovek_app_server::workspace::Workspace::fixed(std::filesystem::path(in.trust_target));
  if (!workspace) return std::unexpected(velmora_program::CliError(workspace.error().message()));
  auto made = server::Server::create(*in.paths, config, credentials,
                                     server::Origin{.name = server::ServerName::from("Velmora exec"),
                                                    .hub = hub,
                                                    .memory = nullptr,
                                                    .remote = false,
                                                    .host_kind = 0,
                                                    .runtime = &async,
                                                    .workspace = std::move(*workspace)},
                                     async.blocking_executor());
  if (!made) return std::unexpected(velmora_program::CliError(made.error().to_string()));
  // The coroutine reaches run's locals by reference through this named closure, so both must live
  // until it finishes; the blocking wait at the end keeps them alive.
  auto conversation = [&]() -> dovek_async::Async<std::expected<int, velmora_program::CliError>> {
    std::expected<int, velmora_program::CliError> result =
        std::unexpected(velmora_program::CliError("The Dovek session could not be opened"));
    {
      // The client connection lives only in this block, so it is gone before the hub shuts down.
      auto connecting = dovek_daemon_link::session_transport::connect(*made);
      auto connected = co_await std::move(connecting);
      if (!connected) {
        // A failed connection is stored, not returned, so the shutdown and the drain below still
        // happen.
        result = std::unexpected(connected.error());
      } else {
        auto turning = run_external_turn(in, connected->client, connected->notifications, cancel, *ended_by);
        result = co_await std::move(turning);
      }
    }
    // The run's sessions close with its hub, which stops their agents.
    auto stopping = hub->shutdown();
    co_await std::move(stopping);
    // A token refresh still in flight is let finish; its failure replaces the turn's result.
    auto settling = refresher->drain();
    if (auto settled = co_await std::move(settling); !settled)
      co_return std::unexpected(velmora_program::CliError(settled.error().to_string()));
    co_return result;
  };
  return dovek_async::spawn(async.executor(), conversation()).wait();
}

}  // namespace velmora::cmd::external_exec
