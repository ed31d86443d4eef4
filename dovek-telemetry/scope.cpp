// Task-local telemetry context: a task runs on an executor that installs its frame around every
// handler it runs, so the value follows the task across suspensions and threads.

#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>

#include "async/asio.h"
#include "dovek-telemetry/context.h"

namespace dovek_telemetry::context {

std::shared_ptr<const void> frame_with(std::optional<SpanContext> turn, std::optional<Request> request, bool set_turn);
const void* swap_frame(const void* frame);

namespace {

namespace asio = boost::asio;

class ScopedExecutor {
 public:
  ScopedExecutor(asio::any_io_executor inner, std::shared_ptr<const void> frame)
      : inner_(std::move(inner)), frame_(std::move(frame)) {}

  template <class F>
  void execute(F&& f) const {
    inner_.execute([frame = frame_, f = std::forward<F>(f)]() mutable {
      const void* saved = swap_frame(frame.get());
      struct Restore {
        const void* saved;
        ~Restore() { swap_frame(saved); }
      } restore{saved};
      std::move(f)();
    });
  }

  template <class P>
  requires asio::can_query<const asio::any_io_executor&, const P&>::value decltype(auto) query(const P& p) const {
    return asio::query(inner_, p);
  }
  template <class P>
  requires asio::can_require<const asio::any_io_executor&, const P&>::value ScopedExecutor require(const P& p)
  const { return ScopedExecutor(asio::require(inner_, p), frame_); }
  template <class P>
  requires asio::can_prefer<const asio::any_io_executor&, const P&>::value ScopedExecutor prefer(const P& p)
  const { return ScopedExecutor(asio::prefer(inner_, p), frame_); }

  friend bool operator==(const ScopedExecutor& a, const ScopedExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.frame_ == b.frame_;
  }
  friend bool operator!=(const ScopedExecutor& a, const ScopedExecutor& b) noexcept { return !(a == b); }

 private:
  asio::any_io_executor inner_;
  std::shared_ptr<const void> frame_;
};

// The body runs on a strand of its own over the io_context: were it the caller's strand, the
// caller would resume inline inside the body's last handler, still under the body's frame.
dovek_async::Async<void> run_in(std::shared_ptr<const void> frame, dovek_async::Async<void> body) {
  const void* outer = swap_frame(/*frame=*/nullptr);
  swap_frame(outer);
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  asio::any_io_executor base = ex;
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) base = s->get_inner_executor();
  asio::any_io_executor scoped(ScopedExecutor(asio::make_strand(base), std::move(frame)));
  std::exception_ptr error;
  try {
    co_await asio::co_spawn(scoped, std::move(body), asio::use_awaitable);
  } catch (...) {
    error = std::current_exception();
  }
  swap_frame(outer);
  if (error) std::rethrow_exception(error);
}

}  // namespace

dovek_async::Async<void> in_turn(std::optional<SpanContext> turn, dovek_async::Async<void> body) {
  if (!turn) return body;
  return run_in(frame_with(std::move(turn), /*request=*/std::nullopt, /*set_turn=*/true), std::move(body));
}

dovek_async::Async<void> in_request(std::optional<Request> request, dovek_async::Async<void> body) {
  if (!request) return body;
  return run_in(frame_with(/*turn=*/std::nullopt, std::move(request), /*set_turn=*/false), std::move(body));
}

}  // namespace dovek_telemetry::context
