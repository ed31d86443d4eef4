#include "dovek-app-server/stdio.h"
#include "dovek-app-server/live/cloud_tasks.h"

#include <optional>
#include <utility>

#include "async/awaitable.h"
#include "async/loop.h"
#include "async/race.h"
#include "async/readiness.h"
#include "async/task.h"
#include "dovek-app-server/connection.h"
#include "dovek-app-server/hub.h"
#include "dovek-app-server/parent_credentials.h"
#include "dovek-app-server/state.h"
#include "dovek-app-server/stdio_io.h"
#include "dovek-app-server/visuals.h"
#include "dovek-protocol/v1/codec.h"
#include "env/environment.h"
#include "fs/entry.h"
#include "session-store/root_agents.h"

namespace dovek_app_server::stdio {

namespace {

using transport::TransportError;

dovek_async::Async<void> stopped(const stdio_io::Forwarder& forwarder) {
  try {
    auto op = forwarder.join();
    (void)co_await std::move(op);
  } catch (...) {
  }
}

// Between the input and the connection: the parent's credential replies go to its credentials,
// every other item on to the connection. A reply that no request waits for fails the connection.
dovek_async::Async<void> route_parent_replies(transport::InboundReceiver from, transport::InboundSender to,
                                              std::shared_ptr<parent_credentials::ParentCredentials> parent,
                                              transport::FailureSignal failure) {
  for (;;) {
    auto next_op = from.next();
    auto item = co_await std::move(next_op);
    if (!item) co_return;
    if (*item) {
      auto frame = dovek_protocol::v1::accept_client_frame(**item);
      if (frame) {
        if (const auto* reply = frame->credential_reply()) {
          auto responding = parent->respond(*reply);
          if (!co_await std::move(responding)) {
            failure.fail(TransportError::Kind::UnexpectedCredentialReply);
            co_return;
          }
          continue;
        }
      }
    }
    const bool last = !item->has_value();
    auto send_op = to.send(std::move(*item));
    if (!co_await std::move(send_op) || last) co_return;
  }
}

// Hands the client's requests on until `stop` is set, which ends them there.
dovek_async::Async<void> until_stopped(transport::InboundReceiver from, transport::InboundSender to,
                                       daemon::ShutdownFlag stop) {
  for (;;) {
    // One wait on both, taking nothing: a receive that lost a race to the flag could have taken
    // an item and dropped it.
    auto waiting = dovek_async::first_ready({stop.readiness(), from.readiness()});
    if (co_await std::move(waiting) == 0) co_return;
    auto next_op = from.next();
    auto item = co_await std::move(next_op);
    if (!item) co_return;
    const bool last = !item->has_value();
    auto send_op = to.send(std::move(*item));
    if (!co_await std::move(send_op) || last) co_return;
  }
}

}  // namespace

StdioCredentials::Resolved StdioCredentials::resolve(const transport::Outbound& outbound) const {
  if (!parent_auth_epoch) return {.provider = own, .parent = nullptr};
  auto parent = std::make_shared<parent_credentials::ParentCredentials>(outbound, *parent_auth_epoch,
                                                                        dovek_async::current_loop());
  return {.provider = parent, .parent = parent};
}

dovek_async::Async<std::expected<void, error::Error>> serve(ServeOptions o) {
  auto ex = co_await dovek_async::current_executor();
  auto channel = transport::channel(ex);
  const transport::FailureSignal failure = channel.outbound.failure().watcher();
  // File work, on the blocking pool: the working folder must exist before anything starts.
  auto check = dovek_async::run_blocking(o.blocking, [&o]() -> std::expected<state::Installation, error::Error> {
    auto cwd = dovek_fs::file::real_path(o.cwd);
    if (!cwd) return std::unexpected(error::Error::Io{cwd.error().message()});
    auto record = state::load_or_create_installation(o.paths);
    if (!record) return std::unexpected(error::Error::State{record.error()});
    return std::move(*record);
  });
  auto record = co_await std::move(check);
  if (!record) co_return std::unexpected(record.error());
  auto credentials = o.credentials.resolve(channel.outbound);
  // Without a runtime no turn runs, so there is nothing to recall or learn from. A parent's
  // credentials are asked for only by what the parent awaits: the worker gets none of them.
  auto worker_credentials = credentials.parent ? nullptr : credentials.provider;
  auto memory =
      o.runtime ? memory::ServerMemory::start(o.memory, o.paths, o.config, std::move(worker_credentials), *o.runtime)
                : nullptr;
  // A server of its own, with a hub that this server alone owns.
  auto own_hub = hub::SessionHub::exclusive();
  connection::Client client{
      .paths = o.paths,
      .config = std::make_shared<const dovek_config::Config>(std::move(o.config)),
      .origin = server::Origin{.name = server::ServerName::from(o.name),
                               .hub = own_hub,
                               .memory = std::move(memory),
                               .remote = false,
                               .host_kind = 0,
                               .runtime = o.runtime,
                               .visuals = visuals::canvas_libraries(dovek_env::Environment::capture()),
                               .cloud_tasks = live::cloud_tasks::slots_maker(),
                               .root_agents =
                                   std::make_shared<const dovek_session_store::root_agents::RootAgentStore>(o.paths),
                               .model_read_pace = server::read_after_interval,
                               .model_read_keeps_deltas = true},
      .credentials = std::move(credentials.provider),
      .installation = std::move(*record),
      .blocking = o.blocking};

  auto input = stdio_io::spawn_reader(ex, o.input_fd);
  if (!input) co_return std::unexpected(error::Error::Io{input.error().message()});
  auto forwarder = stdio_io::spawn_writer_with_timeout(ex, o.output_fd, std::move(channel.receiver),
                                                       channel.outbound.failure(), o.write_timeout);
  if (!forwarder) co_return std::unexpected(error::Error::Io{forwarder.error().message()});

  std::optional<dovek_async::TaskHandle<void>> stopper, router;
  transport::InboundReceiver requests = std::move(*input);
  if (o.stop) {
    auto handed = transport::inbound(ex, 1);
    stopper = dovek_async::spawn(ex, until_stopped(std::move(requests), std::move(handed.sender), *o.stop));
    requests = std::move(handed.receiver);
  }
  if (credentials.parent) {
    auto routed = transport::inbound(ex, 1);
    router = dovek_async::spawn(
        ex, route_parent_replies(std::move(requests), std::move(routed.sender), credentials.parent, failure));
    requests = std::move(routed.receiver);
  }

  auto run = connection::serve(std::move(client), std::move(channel.outbound), std::move(requests));
  auto ended = co_await std::move(run);
  // The parent link is this connection: waiting credential requests fail with it.
  if (credentials.parent) credentials.parent->close();
  for (auto* task : {&router, &stopper}) {
    if (!*task) continue;
    (*task)->abort();
    try {
      auto join_op = (*task)->join();
      co_await std::move(join_op);
    } catch (...) {
    }
  }
  {
    auto op = own_hub->shutdown();
    co_await std::move(op);
  }
  // The last holders of the connection's sending side go, so the forwarder can end.
  credentials.parent.reset();
  own_hub.reset();
  if (!ended) {
    forwarder->abort();
    co_await stopped(*forwarder);
    co_return std::unexpected(error::Error::Transport{ended.error()});
  }

  // The forwarder ends once the last sender is gone and every queued frame is written.
  std::optional<std::expected<void, TransportError>> drained;
  bool crashed = false;
  auto wait_drained = [](const stdio_io::Forwarder& f, std::optional<std::expected<void, TransportError>>& out,
                         bool& crashed) -> dovek_async::Async<void> {
    try {
      auto op = f.join();
      out.emplace(co_await std::move(op));
    } catch (...) {
      crashed = true;
    }
  };
  auto race =
      dovek_async::first_of(wait_drained(*forwarder, drained, crashed), dovek_async::sleep_for(o.drain_timeout));
  if (co_await std::move(race) == 1) {
    forwarder->abort();
    co_await stopped(*forwarder);
    co_return std::unexpected(error::Error::Transport{TransportError::Kind::WriteTimeout});
  }
  if (crashed) co_return std::unexpected(error::Error::Transport{TransportError::Kind::Write});
  if (!*drained) co_return std::unexpected(error::Error::Transport{drained->error()});
  if (auto e = failure.error()) co_return std::unexpected(error::Error::Transport{*e});
  co_return std::expected<void, error::Error>{};
}

}  // namespace dovek_app_server::stdio
