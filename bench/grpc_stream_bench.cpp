// A streaming gRPC call's request side: one large message written into the call and carried to
// a peer on 127.0.0.1 that reads it, the call then ended by the peer. Reported per MiB sent, so
// that sizes read alike while the cost of framing the body grows linearly with it.

#include <benchmark/benchmark.h>

#include <string>

#include "bench/per_unit.h"
#include "http/grpc_call.h"
#include "testing/grpc_server.h"

namespace dovek_bench {

namespace {

constexpr const char* kPath = "/bench.v1.Sink/Take";

void BM_GrpcStreamRequestBody(benchmark::State& state) {
  const size_t mib = static_cast<size_t>(state.range(0));
  const std::string message(mib * 1024 * 1024, 'b');
  dovek_testing::GrpcServer server;
  server.on_stream(kPath, [](dovek_testing::GrpcServerStream& s) {
    while (s.read()) {
    }
    s.finish(0);
  });
  dovek_http::Client client(dovek_http::ClientOptions{.http2_prior_knowledge = true});
  dovek_http::grpc_call::Call call;
  call.url = server.base_url() + kPath;
  for (auto _ : state) {
    auto stream = dovek_http::grpc_call::open_stream(client, call, {});
    if (!stream) {
      state.SkipWithError("the call did not open");
      return;
    }
    if (!stream->write(message)) {
      state.SkipWithError("the write was refused");
      return;
    }
    stream->finish();
    auto end = stream->read();
    if (!end || *end) {
      state.SkipWithError("the call did not end as it should");
      return;
    }
  }
  state.counters["per_mib"] = time_per(static_cast<double>(mib));
}
BENCHMARK(BM_GrpcStreamRequestBody)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace dovek_bench
