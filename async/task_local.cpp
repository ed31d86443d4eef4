#include "async/task_local.h"

#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>

#include "async/asio.h"

namespace dovek_async {

namespace {

// An executor that installs a frame around every function it runs.
class FrameExecutor {
 public:
  FrameExecutor(Executor inner, std::shared_ptr<const void> frame, FrameSwap swap)
      : inner_(std::move(inner)), frame_(std::move(frame)), swap_(swap) {}

  template <class F>
  void execute(F&& f) const {
    inner_.execute([frame = frame_, swap = swap_, f = std::forward<F>(f)]() mutable {
      const void* saved = swap(frame.get());
      struct Restore {
        FrameSwap swap;
        const void* saved;
        ~Restore() { swap(saved); }
      } restore{swap, saved};
      std::move(f)();
    });
  }

  template <class P>
  requires asio::can_query<const Executor&, const P&>::value decltype(auto) query(const P& p) const {
    return asio::query(inner_, p);
  }
  template <class P>
  requires asio::can_require<const Executor&, const P&>::value FrameExecutor require(const P& p)
  const { return FrameExecutor(asio::require(inner_, p), frame_, swap_); }
  template <class P>
  requires asio::can_prefer<const Executor&, const P&>::value FrameExecutor prefer(const P& p)
  const { return FrameExecutor(asio::prefer(inner_, p), frame_, swap_); }

  friend bool operator==(const FrameExecutor& a, const FrameExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.frame_ == b.frame_ && a.swap_ == b.swap_;
  }
  friend bool operator!=(const FrameExecutor& a, const FrameExecutor& b) noexcept { return !(a == b); }

 private:
  Executor inner_;
  std::shared_ptr<const void> frame_;
  FrameSwap swap_;
};

}  // namespace

// The body runs on a strand of its own over the io_context: were it the caller's strand, the
// caller would resume inline inside the body's last handler, still under the body's frame.
Async<void> run_in_frame(std::shared_ptr<const void> frame, FrameSwap swap, Async<void> body) {
  const void* outer = swap(nullptr);
  swap(outer);
  Executor ex = co_await asio::this_coro::executor;
  Executor base = ex;
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) base = s->get_inner_executor();
  Executor scoped(FrameExecutor(asio::make_strand(base), std::move(frame), swap));
  std::exception_ptr error;
  try {
    co_await asio::co_spawn(scoped, std::move(body), asio::use_awaitable);
  } catch (...) {
    error = std::current_exception();
  }
  swap(outer);
  if (error) std::rethrow_exception(error);
}

}  // namespace dovek_async
