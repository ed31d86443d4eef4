/*
 * Checks the collector URL, then runs the export pipelines from a thread of their own, with an
 * exporter that posts each encoded batch over HTTP. init waits until that thread has handed over
 * its instruments, publishes them for the process and returns a handle. The thread meanwhile
 * blocks on a queue that carries no data; finishing the queue, or a stop request, makes it shut
 * the pipelines down and report through a promise. Shutdown waits for that report under a fixed
 * deadline.
 */
#include "dovek-telemetry/provider.h"

#include <algorithm>
#include <charconv>
#include <future>
#include <variant>

#include "async/channel.h"
#include "async/thread.h"
#include "config/feature_tables.h"
#include "dovek-telemetry/instruments.h"
#include "dovek-telemetry/otlp.h"
#include "dovek-telemetry/transport.h"
#include "formats/url.h"

namespace dovek_telemetry::provider {

namespace {

bool is_loopback(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  // An IPv4 host is serialised as four decimal octets.
  size_t dot = host.find('.');
  // The dot gives the parse below its end inside the string. Allowing digits and dots only keeps a
  // name such as 127.example from passing as an address.
  if (dot == std::string::npos || host.find_first_not_of("0123456789.") != std::string::npos) return false;
  unsigned first = 0;
  auto [p, ec] = std::from_chars(host.data(), host.data() + dot, first);
  // The first octet must be parsed whole and equal 127, with three dots in all; the other octets
  // may hold any number.
  return ec == std::errc() && p == host.data() + dot && first == 127 && std::count(host.begin(), host.end(), '.') == 3;
}

using transport::ObservedClient;
using transport::Signal;

class OtlpExporter : public exporting::Exporter {
 public:
  OtlpExporter(const dovek_http::Client& client, std::string base)
      : base_(std::move(base)),
        traces_(client, Signal::Traces),
        metrics_(client, Signal::Metrics),
        logs_(client, Signal::Logs) {}

  bool export_spans(const std::vector<exporting::SpanRecord>& spans) override {
    return post(traces_, "/v1/traces", otlp::encode_spans(spans));
  }
  bool export_metrics(const std::vector<exporting::MetricRecord>& metrics) override {
    return post(metrics_, "/v1/metrics", otlp::encode_metrics(metrics));
  }
  bool export_logs(const std::vector<exporting::LogRecord>& logs) override {
    return post(logs_, "/v1/logs", otlp::encode_logs(logs));
  }

 private:
  bool post(ObservedClient& client, std::string_view path, std::string body) {
    dovek_http::Request request;
    request.method = "POST";
    request.url = base_ + std::string(path);
    request.headers = {{"Content-Type", "application/x-protobuf", false}};
    request.body = std::move(body);
    // A failed span or log batch is not sent again, because the worker removed it from its queue
    // before this call. Failed metrics are made up for by a later export, since their totals are
    // cumulative.
    return client.send_bytes(request).has_value();
  }

  std::string base_;
  ObservedClient traces_;
  ObservedClient metrics_;
  ObservedClient logs_;
};

std::shared_ptr<Pipelines> new_providers(const std::string& base) {
  dovek_http::ClientOptions options;
  // An export blocks the pipeline thread that makes it, so short limits keep an unresponsive
  // collector from holding up that thread and whoever joins it.
  options.timeout = std::chrono::seconds(1);
  options.connect_timeout = std::chrono::seconds(1);
  options.follow_redirects = false;
  dovek_http::Client client(options);
  return std::make_shared<Pipelines>(std::make_shared<OtlpExporter>(client, base));
}

}  // namespace

// Finishing the queue asks the export thread to shut its providers down; it reports whether they
// shut down cleanly. Nothing is ever sent on the queue: only its end matters.
struct TelemetryHandle::State {
  ShutdownHandle shutdown;
  dovek_async::OwnedThread thread;
};

std::string_view Error::to_string() const {
  switch (kind_) {
    case Kind::InvalidEndpoint:
      return "telemetry requires an HTTPS collector base URL (non-loopback HTTP requires allow_insecure_http), "
             "without credentials, query or fragment";
    case Kind::ExporterInit:
      return "telemetry exporter initialization failed";
    case Kind::AlreadyInitialized:
      return "telemetry was already initialized";
    case Kind::ShutdownTimeout:
      return "telemetry shutdown did not complete within its budget";
  }
  // Reached only with a value outside the enum, as each Kind returns above.
  return "";
}

std::expected<std::string, Error> validate_endpoint(std::string_view endpoint, bool allow_insecure_http) {
  const Error invalid(Error::Kind::InvalidEndpoint);
  auto url = dovek_formats::Url::parse(endpoint);
  if (!url || !url->host() || url->host()->empty()) return std::unexpected(invalid);
  bool loopback = is_loopback(*url->host());
  if (url->scheme() == "https") {
  } else if (url->scheme() == "http") {
    // The flag lifts the host condition for http alone; the rules below on credentials, query and
    // fragment hold either way.
    if (!loopback && !allow_insecure_http) return std::unexpected(invalid);
  } else {
    return std::unexpected(invalid);
  }
  if (!url->username().empty() || url->has_password() || url->query() || url->fragment())
    return std::unexpected(invalid);
  // The result is the parsed URL written out again, not the caller's text. The exporter appends
  // paths that start with a slash, so a base path of /otlp/ becomes /otlp and spans go to
  // /otlp/v1/traces.
  std::string base = url->serialize();
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::expected<void, Error> shutdown(ShutdownHandle handle) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  const Error failed(Error::Kind::ShutdownTimeout);
  if (auto requests = std::move(handle.requests)) requests->finish();
  // A future without shared state must not be waited on, as that is undefined behaviour.
  if (!handle.stopped.valid()) return std::unexpected(failed);
  if (handle.stopped.wait_until(deadline) != std::future_status::ready) return std::unexpected(failed);
  try {
    // A report of false falls through to the same error as a late or broken one, so callers cannot
    // tell these cases apart.
    if (handle.stopped.get()) return {};
  } catch (const std::future_error&) {
    // The thread ended without its report.
  }
  return std::unexpected(failed);
}

std::expected<void, Error> TelemetryHandle::shutdown() && {
  // Taking the state out leaves this handle empty: a second call on it fails at once instead of
  // waiting again.
  auto state = std::move(state_);
  if (!state) return std::unexpected(Error(Error::Kind::ShutdownTimeout));
  auto result = provider::shutdown(std::move(state->shutdown));
  // A report in time means the thread has let go of its providers and is ending. Otherwise it is
  // left to its owner (the runtime, or the process at its exit), which joins it once it has
  // finished.
  if (result) state->thread.join();
  return result;
}

std::expected<std::optional<TelemetryHandle>, Error> init(const dovek_config::TelemetryConfig& config) {
  if (!config.enabled) return std::nullopt;
  auto base = validate_endpoint(config.endpoint, config.allow_insecure_http);
  if (!base) return std::unexpected(base.error());

  auto state = std::make_shared<TelemetryHandle::State>();
  auto requests = std::make_shared<dovek_async::Queue<std::monostate>>(1);
  auto report = std::make_shared<std::promise<bool>>();
  // The future has to be taken before the thread starts, because the thread moves the promise out
  // of *report and get_future on a moved-from promise throws.
  state->shutdown = ShutdownHandle{.requests = requests, .stopped = report->get_future()};
  std::promise<std::shared_ptr<const turn::Instruments>> ready;
  auto instruments = ready.get_future();
  try {
    // A promise can only be moved; holding it by shared_ptr keeps the lambda copyable.
    auto promised = std::make_shared<std::promise<std::shared_ptr<const turn::Instruments>>>(std::move(ready));
    state->thread =
        dovek_async::spawn_thread("dovek-telemetry", [requests, report, base = *base, promised](std::stop_token stop) {
          // Owned by this run of the thread alone: however it ends, the report is given or broken.
          std::promise<bool> stopped = std::move(*report);
          std::shared_ptr<Pipelines> pipelines;
          try {
            pipelines = new_providers(base);
          } catch (...) {
            // Passes the failure to init, which is blocked on this promise. Returning then
            // destroys the unset report, so its future would throw broken_promise.
            promised->set_exception(std::current_exception());
            return;
          }
          // Has to come before the blocking receive: init waits for this value, and until init
          // returns no caller has a handle with which to finish the queue.
          promised->set_value(std::make_shared<turn::Instruments>(turn::Instruments{pipelines}));
          // The owner's end (a stop request) shuts the pipelines down as the handle's shutdown does.
          (void)requests->receive_blocking(stop);
          bool ok = pipelines->shutdown();
          // The thread drops its own reference before reporting, so a report that has arrived
          // means little is left for a join to wait on.
          pipelines.reset();
          stopped.set_value(ok);
        });
  } catch (const std::system_error&) {
    return std::unexpected(Error(Error::Kind::ExporterInit));
  }

  std::shared_ptr<const turn::Instruments> shared;
  try {
    // Blocks until the thread has built its pipelines, and rethrows here whatever stopped it from
    // doing so.
    shared = instruments.get();
  } catch (...) {
    return std::unexpected(Error(Error::Kind::ExporterInit));
  }
  TelemetryHandle handle(state);
  // Only the first instruments in a process are accepted. A later init must stop the pipelines it
  // has just started, which can take up to the 3 seconds of a shutdown; that outcome is ignored in
  // favour of AlreadyInitialized.
  if (!set_telemetry(std::move(shared))) {
    (void)std::move(handle).shutdown();
    return std::unexpected(Error(Error::Kind::AlreadyInitialized));
  }
  return handle;
}

}  // namespace dovek_telemetry::provider
