#include "dovek-mcp/client/pipe_link.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "async/channel.h"
#include "async/fd_stream.h"
#include "async/task.h"
#include "async/waiters.h"
#include "child-rpc/line_reader.h"
#include "child-rpc/line_writer.h"
#include "dovek-mcp/client/messages.h"
#include "log/log.h"
#include "text/utf8.h"

namespace dovek_mcp::client {

namespace {

constexpr std::string_view kManagedTarget = "dovek_mcp::managed_transport";
constexpr std::string_view kPlainTarget = "dovek_mcp::client";
constexpr std::string_view kLineTooLong = "max line length exceeded";
constexpr std::string_view kOversizedResponse = "response exceeds 16777216 bytes";
constexpr std::string_view kNotUtf8 = "Unable to decode input as UTF8";
// Bytes that may wait behind the message being written. A server that keeps sending requests
// (pings) and reads none of the answers would grow the queue without end: past this its output
// is read on only once it has read what waits for it.
constexpr size_t kMaxQueuedBytes = kMaxMessageLineBytes;

class PipeLink : public Link, public std::enable_shared_from_this<PipeLink> {
 public:
  PipeLink(dovek_async::Executor ex, dovek_fs::file::Fd to_child, dovek_fs::file::Fd from_child, PipeLinkOptions o)
      : ex_(std::move(ex)),
        to_fd_(std::move(to_child)),
        from_fd_(std::move(from_child)),
        in_(ex_, to_fd_.get()),
        out_(ex_, from_fd_.get()),
        opts_(std::move(o)) {}
  ~PipeLink() override {
    // The descriptors belong to the Fds.
    in_.release();
    out_.release();
  }

  void start(std::weak_ptr<Service> service) override {
    service_ = std::move(service);
    // The loops may start at once, here or on another thread, and the read loop may close the
    // link before this returns. The handles are published before the close is looked at, and a
    // close is published before it takes them: one side or both abort them, never neither.
    auto tasks = std::make_shared<Tasks>(Tasks{dovek_async::spawn(ex_, read_loop(shared_from_this())),
                                               dovek_async::spawn(ex_, write_loop(shared_from_this()))});
    tasks_.store(tasks);
    if (closed_.load()) abort(tasks_.exchange(nullptr));
  }

  void send(std::string message, std::optional<uint64_t>) override {
    // A closed outbox drops the message, as the link then does with every other.
    message += '\n';
    // Counted before it is queued: the writer may take it at once.
    const size_t n = message.size();
    queued_ += n;
    if (outbox_.try_send(message) != dovek_async::TrySend::Sent) queued_ -= n;
  }

  void close() override {
    if (closed_.exchange(true)) return;
    outbox_.close();
    abort(tasks_.exchange(nullptr));
    end_stream();
    if (opts_.on_close) opts_.on_close();
  }

 private:
  struct Tasks {
    dovek_async::TaskHandle<void> reader, writer;
  };

  static void abort(const std::shared_ptr<Tasks>& tasks) {
    if (!tasks) return;
    tasks->reader.abort();
    tasks->writer.abort();
  }

  void end_stream() {
    if (ended_.exchange(true)) return;
    if (opts_.on_end) opts_.on_end();
  }

  // The server's output is over (or unreadable): for the requests still waiting this is the
  // same end as a server that exits.
  void closed_by_peer() {
    end_stream();
    if (auto s = service_.lock()) s->close("connection closed");
  }

  // False when the stream must end here.
  bool take_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (opts_.strict) {
      auto ok = accept_managed_line(line);
      if (!ok) {
        reject(ok.error());
        return false;
      }
    } else if (line.find_first_not_of(" \t") == std::string_view::npos) {
      return true;
    } else if (!dovek_text::is_valid_utf8(line)) {
      if (auto s = service_.lock()) s->unreadable(line, std::string(kNotUtf8));
      return true;
    }
    if (auto s = service_.lock()) s->on_message(line);
    return true;
  }

  static void reject(std::string_view why) {
    dovek_log::warn(kManagedTarget, "managed MCP protocol stream rejected", {{"error", why}});
  }

  // A plain server's line over the bound is passed over, and the connection reads on from the
  // next line; the request it answered fails on its own, so that no other call inherits it.
  void skipped(const OversizedMessage& m) {
    auto id = m.answered_request();
    dovek_log::warn(kPlainTarget, "ignoring an MCP message over 16777216 bytes",
                    {{"request", id ? std::to_string(*id) : std::string("none")}});
    if (!id) return;
    if (auto s = service_.lock()) s->fail(*id, error::ServiceError{std::string(kOversizedResponse)});
  }

  static dovek_async::Async<void> read_loop(std::shared_ptr<PipeLink> self) {
    using Over = dovek_child_rpc::LineLimits::Over;
    using Kind = dovek_child_rpc::LineEvent::Kind;
    const bool strict = self->opts_.strict;
    dovek_child_rpc::LineReader lines(self->out_,
                                      {.max = kMaxMessageLineBytes, .over = strict ? Over::Stop : Over::Skip});
    OversizedMessage passing;  // the line too long that is read past
    for (;;) {
      if (self->queued_.load() > kMaxQueuedBytes) {
        auto waiting = dovek_async::wait_until(self->dequeued_,
                                               [link = self.get()] { return link->queued_.load() <= kMaxQueuedBytes; });
        co_await std::move(waiting);
      }
      auto reading = lines.next();
      auto e = co_await std::move(reading);
      switch (e.kind) {
        case Kind::Cancelled:
          co_return;
        case Kind::Line:
          if (self->take_line(e.text)) continue;
          break;
        case Kind::Overlong:
          if (strict) {
            reject(kLineTooLong);
            break;
          }
          passing.feed(e.text);
          if (e.ended) {
            self->skipped(passing);
            passing = {};
          }
          continue;
        case Kind::End:
          // A last line without a line feed still counts; a lone carriage return is no line.
          if (!e.text.empty() && e.text != "\r") (void)self->take_line(e.text);
          break;
        case Kind::Failed:
          if (strict) reject(e.error.message());
          break;
        case Kind::Part:
          break;
      }
      self->closed_by_peer();
      co_return;
    }
  }

  static dovek_async::Async<void> write_loop(std::shared_ptr<PipeLink> self) {
    for (;;) {
      auto next = self->outbox_.receive();
      auto line = co_await std::move(next);
      if (!line || self->closed_.load()) co_return;
      self->queued_ -= line->size();
      self->dequeued_->notify_all();
      auto write = dovek_child_rpc::write_line(self->in_, *line);
      auto r = co_await std::move(write);
      if (r.how == dovek_child_rpc::Written::How::Cancelled) co_return;
      if (r.how == dovek_child_rpc::Written::How::Failed) {
        self->closed_by_peer();
        co_return;
      }
    }
  }

  dovek_async::Executor ex_;
  dovek_fs::file::Fd to_fd_, from_fd_;
  dovek_async::FdStream in_, out_;
  PipeLinkOptions opts_;
  std::weak_ptr<Service> service_;
  // Set once the link is closed, and once its inbound stream has ended (on_end has run).
  std::atomic<bool> closed_{false}, ended_{false};
  // The reading and writing tasks, taken by whichever of start and close aborts them.
  std::atomic<std::shared_ptr<Tasks>> tasks_;
  // Unbounded, as the link never refuses a message; closing it drops what waits.
  dovek_async::Queue<std::string> outbox_{std::numeric_limits<size_t>::max()};
  // The bytes in the outbox, and a wake-up for the reader each time the writer takes some.
  std::atomic<size_t> queued_{0};
  std::shared_ptr<dovek_async::Waiters> dequeued_ = std::make_shared<dovek_async::Waiters>();
};

// A shared_ptr-owned link behind the unique_ptr the service holds: its tasks keep it alive.
class LinkHandle : public Link {
 public:
  explicit LinkHandle(std::shared_ptr<PipeLink> l) : l_(std::move(l)) {}
  ~LinkHandle() override { l_->close(); }
  void start(std::weak_ptr<Service> s) override { l_->start(std::move(s)); }
  void send(std::string m, std::optional<uint64_t> id) override { l_->send(std::move(m), id); }
  void close() override { l_->close(); }

 private:
  std::shared_ptr<PipeLink> l_;
};

}  // namespace

std::expected<std::string_view, std::string> accept_managed_line(std::string_view line) {
  if (line.size() > kMaxMessageLineBytes) return std::unexpected(std::string(kLineTooLong));
  if (!dovek_text::is_valid_utf8(line)) return std::unexpected(std::string(kNotUtf8));
  auto value = parse_json(line);
  if (!value) return std::unexpected(std::move(value.error()));
  auto msg = decode_message_value(*value);
  if (!msg) return std::unexpected(std::move(msg.error()));
  // A JSON-RPC 2.0 message says so, and names a request by a string or an integer.
  using dovek_formats::json::Type;
  const auto* version = value->find("jsonrpc");
  bool versioned = version && version->is_string() && version->as_string() == "2.0";
  bool id_ok = !msg->id || msg->id->is_string() || msg->id->type() == Type::U64 || msg->id->type() == Type::I64;
  bool request_or_notification = msg->method && !msg->result && !msg->error;
  bool response = !msg->method && msg->id && (msg->result.has_value() != msg->error.has_value());
  if (!versioned || !id_ok || (!request_or_notification && !response)) return std::unexpected("not a JSON-RPC message");
  return line;
}

std::unique_ptr<Link> pipe_link(dovek_async::Executor ex, dovek_fs::file::Fd to_child, dovek_fs::file::Fd from_child,
                                PipeLinkOptions options) {
  return std::make_unique<LinkHandle>(
      std::make_shared<PipeLink>(std::move(ex), std::move(to_child), std::move(from_child), std::move(options)));
}

}  // namespace dovek_mcp::client
