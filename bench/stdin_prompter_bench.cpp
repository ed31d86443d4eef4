// A consent prompt on a terminal answered with one long line that arrives in small pieces: its
// cost must grow with the line, not with its square.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>

#include "async/race.h"
#include "async/runtime.h"
#include "bench/smoke.h"
#include "dovek-tools/approval.h"

namespace dovek_bench {

namespace {

namespace approval = dovek_tools::approval;

void BM_StdinPromptLongAnswer(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  int master = -1, slave = -1;
  termios t{};
  cfmakeraw(&t);  // no line editing: what is typed arrives as it comes
  if (::openpty(&master, &slave, nullptr, &t, nullptr) != 0) {
    state.SkipWithError("no pseudo-terminal");
    return;
  }
  int shown = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  dovek_async::Runtime rt(1, 1);
  auto prompter = std::make_shared<approval::StdinPrompter>(slave, shown);
  const std::string answer = std::string(n, ' ') + "y\n";
  for (auto _ : state) {
    std::thread typist([&] {
      for (size_t i = 0; i < answer.size(); i += 1024) {
        std::string_view piece = std::string_view(answer).substr(i, 1024);
        if (::write(master, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) return;
      }
    });
    std::optional<approval::ApprovalDecision> decision;
    dovek_async::block_on(
        rt.executor(),
        dovek_async::into(
            prompter->approve(approval::ApprovalRequest{approval::ApprovalRequest::ExternalCommand{"ls", "/w"}}, {}),
            decision));
    typist.join();
    if (decision != approval::ApprovalDecision::Approve) state.SkipWithError("the answer was not read");
  }
  ::close(shown);
  ::close(master);
  ::close(slave);
  state.SetComplexityN(static_cast<int64_t>(n));
}
BENCHMARK(BM_StdinPromptLongAnswer)
    ->Arg(sized(1 << 20, 1 << 12))
    ->Arg(sized(4 << 20, 1 << 14))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Complexity();

}  // namespace

}  // namespace dovek_bench
