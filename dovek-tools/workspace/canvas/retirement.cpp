/*
 * Asks each canvas preview server to stop over HTTP, waits for its process to end, and clears the
 * preview table once all have succeeded. The entry point locks the table and spawns one shutdown
 * task per preview. Each task posts the request from a separate thread, then polls the shell for
 * the exit. Any failure is reported as a CanvasError and leaves the table's entries in place.
 */
#include <stop_token>

#include "async/race.h"
#include "async/task.h"
#include "dovek-tools/workspace/canvas/manager.h"
#include "formats/url.h"
#include "http/client.h"

namespace dovek_tools::canvas::retirement {

namespace {

using Done = std::expected<void, CanvasError>;
using dovek_execution_contracts::cancel::CancelToken;

constexpr auto kShutdownExchange = std::chrono::seconds(10);
constexpr auto kExitWait = std::chrono::seconds(10);
constexpr uint64_t kExitPollMs = 100;

Done retirement_failed() { return std::unexpected(CanvasError{CanvasError::RetirementFailed{}}); }

// The shutdown request's status, on a thread of its own: the HTTP client blocks.
dovek_async::Async<std::optional<uint16_t>> post_shutdown(std::string url, std::string token,
                                                          std::shared_ptr<std::stop_source> stop) {
  // The timeout limits the exchange, and redirects are off so the bearer token goes only to the
  // address given.
  dovek_http::Client client(dovek_http::ClientOptions{
      .connect_timeout = std::nullopt, .timeout = kShutdownExchange, .follow_redirects = false, .no_proxy = true});
  dovek_http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.push_back({.name = "Authorization", .value = "Bearer " + token, .sensitive = true});
  auto response = client.send(std::move(request), stop->get_token());
  // No response becomes nullopt, which the caller's comparison with 200 treats like any other
  // refusal.
  if (!response) co_return std::nullopt;
  co_return response->status();
}

}  // namespace

dovek_async::Async<Done> shutdown_server(std::shared_ptr<CanvasManager> manager, PreviewProcess preview) {
  const ProcessState state = preview.state->get();
  // A server that has already exited counts as retired, so no request is sent.
  if (state.exited()) co_return Done{};
  const auto* ready = state.ready();
  // A server that never announced itself cannot be asked to stop.
  if (!ready || !protocol::valid_bootstrap(ready->url)) co_return retirement_failed();
  auto url = dovek_formats::Url::parse(ready->url);
  if (!url || !url->query() || !url->host() || !url->port()) co_return retirement_failed();
  // The whole query string of the announced URL serves as the bearer token; the target is rebuilt
  // from host and port alone.
  const std::string token = *url->query();
  const std::string target =
      "http://" + *url->host() + ":" + std::to_string(*url->port()) + "/_velmora/canvas/shutdown";

  auto stop = std::make_shared<std::stop_source>();
  auto posting = dovek_async::run_on_own_thread(post_shutdown(target, token, stop), [stop] { stop->request_stop(); });
  auto status = co_await std::move(posting);
  if (status != 200) co_return retirement_failed();

  const auto deadline = dovek_async::SteadyClock::now() + kExitWait;
  // The deadline is checked only between polls, so the last poll may end after it.
  while (dovek_async::SteadyClock::now() < deadline) {
    auto polling = manager->shell()->poll(preview.process_id, kExitPollMs, CancelToken{}, std::nullopt);
    auto polled = co_await std::move(polling);
    if (!polled) {
      // A process the shell no longer knows counts as gone; any other poll error is a failure.
      if (std::holds_alternative<shell_process::types::ShellProcessError::UnknownProcess>(polled.error().value))
        co_return Done{};
      co_return retirement_failed();
    }
    if (polled->state.kind != shell_process::ShellRunState::Running) co_return Done{};
  }
  co_return retirement_failed();
}

dovek_async::Async<Done> retire(std::shared_ptr<CanvasManager> manager) {
  auto locking = PreviewTable::lock(manager->previews());
  auto table = co_await std::move(locking);
  auto ex_op = dovek_async::current_executor();
  auto ex = co_await std::move(ex_op);
  // Every server at once; a failure of one leaves the others to finish.
  std::vector<dovek_async::TaskHandle<Done>> shutting;
  for (auto& preview : table.previews()) shutting.push_back(dovek_async::spawn(ex, shutdown_server(manager, preview)));
  std::optional<CanvasError> first_failure;
  // Joins every task even after a failure. The error kept is the first in table order, not the
  // earliest in time.
  for (auto& task : shutting) {
    auto joining = task.join();
    auto done = co_await std::move(joining);
    if (!done && !first_failure) first_failure = std::move(done.error());
  }
  if (first_failure) co_return std::unexpected(std::move(*first_failure));
  table.clear();
  co_return Done{};
}

}  // namespace dovek_tools::canvas::retirement
