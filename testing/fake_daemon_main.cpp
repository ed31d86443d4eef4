// velmora-fake-daemon: a scripted stand-in for the Dovek daemon, for runs of the real `velmora`
// chat and of the terminal interface's server session against a daemon that does what a test
// asks.
//
//   velmora-fake-daemon --state-root DIR --script FILE [--record DIR] [--requests FILE]
//
// It holds DIR/app-server/daemon.lock, listens on DIR/app-server/control.sock, prints
// "listening on PATH" on standard output and serves until SIGINT or SIGTERM, or until a script
// step leaves. The script format is in testing/README.md.

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "fs/file.h"
#include "testing/fake_daemon.h"

namespace dovek_testing {

namespace {

int usage(std::string_view why) {
  std::fprintf(stderr,
               "error: %.*s\nusage: velmora-fake-daemon --state-root DIR --script FILE [--record DIR] "
               "[--requests FILE]\n",
               static_cast<int>(why.size()), why.data());
  return 2;
}

}  // namespace

}  // namespace dovek_testing

int main(int argc, char** argv) {
  using namespace dovek_testing;
  namespace fd = dovek_testing::fake_daemon;
  std::optional<std::filesystem::path> root, script, record, requests;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (i + 1 >= argc) return usage("missing value for " + std::string(flag));
    std::filesystem::path value = argv[++i];
    if (flag == "--state-root") {
      root = value;
    } else if (flag == "--script") {
      script = value;
    } else if (flag == "--record") {
      record = value;
    } else if (flag == "--requests") {
      requests = value;
    } else {
      return usage("unknown option " + std::string(flag));
    }
  }
  if (!root) return usage("--state-root is required");
  if (!script) return usage("--script is required");
  auto text = dovek_fs::file::read_regular_file(*script, {.max_bytes = 16 * 1024 * 1024});
  if (!text) return usage("cannot read the script: " + text.error().message());
  auto parsed = fd::parse(*text);
  if (!parsed.script) return usage("script " + parsed.error);

  // Blocked before any thread starts, so that only the waiting thread below takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
  try {
    fd::Daemon daemon(
        fd::Options{.state_root = *root, .script = std::move(*parsed.script), .record = record, .requests = requests});
    std::printf("listening on %s\n", daemon.socket().c_str());
    std::fflush(stdout);
    std::thread signals([&daemon, stop] {
      int sig = 0;
      sigwait(&stop, &sig);
      daemon.stop();
    });
    daemon.wait();
    // The signal thread may still wait: a signal of our own lets it go.
    pthread_kill(signals.native_handle(), SIGTERM);
    signals.join();
    // Served as scripted, but a test that reads the requests file reads too little.
    if (auto failed = daemon.requests_error()) {
      std::fprintf(stderr, "error: %s\n", failed->c_str());
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  return 0;
}
