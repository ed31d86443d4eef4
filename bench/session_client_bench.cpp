// Requests through the session client to an in-process echo server over a socket pair, with the
// request window kept full: every reply carries the id of its request.

#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "async/runtime.h"
#include "async/task.h"
#include "dovek-client/client.h"
#include "dovek-client/transport.h"
#include "dovek-protocol/v1/codec.h"
#include "fs/file.h"
#include "rpc/frame.h"

namespace dovek_bench {

namespace {

namespace v1 = dovek_protocol::v1;

constexpr int kRequests = 20000;
constexpr int kCallers = 32;  // twice the window: it never runs dry

// Reads the socket in large pieces, so that one read takes every frame the client batched.
class BufferedSocket final : public dovek_rpc::ByteStream {
 public:
  explicit BufferedSocket(int fd) : raw_(fd) {}
  [[nodiscard]] std::expected<size_t, dovek_rpc::FrameError> read_some(char* out, size_t size) override {
    if (pos_ == end_) {
      auto r = raw_.read_some(buf_, sizeof buf_);
      if (!r || *r == 0) return r;
      pos_ = 0;
      end_ = *r;
    }
    const size_t n = std::min(size, end_ - pos_);
    std::memcpy(out, buf_ + pos_, n);
    pos_ += n;
    return n;
  }
  bool drained() const { return pos_ == end_; }

 private:
  dovek_rpc::FdStream raw_;
  char buf_[65536];
  size_t pos_ = 0, end_ = 0;
};

// Answers every request with Accepted; the answers to what one read brought go out in one write.
void echo(int fd) {
  dovek_fs::file::Fd own(fd);
  BufferedSocket in(fd);
  v1::ServerFrame reply;
  reply.set_response().set_accepted().accepted = true;
  std::string out;
  while (auto body = dovek_rpc::read_frame(in)) {
    if (!*body) break;
    auto frame = v1::decode_client_frame(**body);
    if (!frame || !frame->request()) break;
    reply.response()->id = frame->request()->id;
    auto encoded = v1::encode_frame(reply);
    if (!encoded) break;
    out += *encoded;
    if (in.drained()) {
      if (!dovek_fs::file::write_all(fd, out)) break;
      out.clear();
    }
  }
}

dovek_async::Async<void> caller(const dovek_client::SessionClient& client, int n, std::atomic<int>& ok) {
  for (int i = 0; i < n; ++i) {
    v1::Request r;
    r.set_shell_list_request().thread_id = "0195f6a2-7c1e-7b3a-9d4e-2f6b8c1a0e53";
    auto op = client.request(std::move(r));
    auto reply = co_await std::move(op);
    if (reply && reply->accepted()) ok.fetch_add(1, std::memory_order_relaxed);
  }
}

void BM_SessionClientRequestsWindowFull(benchmark::State& state) {
  dovek_async::Runtime rt(1, 1);
  for (auto _ : state) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) state.SkipWithError("socketpair");
    std::thread server(echo, fds[1]);
    std::atomic<int> ok{0};
    {
      auto started = dovek_client::SessionClient::create(
          rt.executor(), dovek_client::transport::unix(rt.executor(), dovek_fs::file::Fd(fds[0])));
      std::vector<dovek_async::TaskHandle<void>> callers;
      for (int c = 0; c < kCallers; ++c)
        callers.push_back(dovek_async::spawn(rt.executor(), caller(started.client, kRequests / kCallers, ok)));
      for (auto& c : callers) c.wait();
    }
    server.join();
    if (ok.load() != kRequests) state.SkipWithError("requests failed");
  }
  state.SetItemsProcessed(state.iterations() * kRequests);
}
BENCHMARK(BM_SessionClientRequestsWindowFull)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

}  // namespace dovek_bench
