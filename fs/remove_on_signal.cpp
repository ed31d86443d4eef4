#include "fs/remove_on_signal.h"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <iterator>

namespace dovek_fs::file {

namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Written before any handler is installed, read only by the handler.
char guarded_path[PATH_MAX];
std::atomic<bool> in_use{false};
std::atomic<bool> removing{false};

void on_ending_signal(int signo) {
  if (removing.load()) ::unlink(guarded_path);
  // The default action is back (SA_RESETHAND) and the signal is blocked until the handler
  // returns: it then ends the process as it would have.
  ::raise(signo);
}

bool is_default(const struct sigaction& a) { return (a.sa_flags & SA_SIGINFO) == 0 && a.sa_handler == SIG_DFL; }
bool is_ours(const struct sigaction& a) { return (a.sa_flags & SA_SIGINFO) == 0 && a.sa_handler == on_ending_signal; }

}  // namespace

RemoveOnEndingSignal::RemoveOnEndingSignal(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.empty() || text.size() >= sizeof guarded_path) return;
  bool free = false;
  if (!in_use.compare_exchange_strong(free, true)) return;
  armed_ = true;
  std::memcpy(guarded_path, text.c_str(), text.size() + 1);
  removing.store(true);
  for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
    struct sigaction found {};
    if (::sigaction(kEndingSignals[i], nullptr, &found) != 0 || !is_default(found)) continue;
    struct sigaction mine {};
    mine.sa_handler = on_ending_signal;
    sigemptyset(&mine.sa_mask);
    mine.sa_flags = SA_RESETHAND;
    if (::sigaction(kEndingSignals[i], &mine, nullptr) == 0) installed_ |= 1u << i;
  }
}

RemoveOnEndingSignal::~RemoveOnEndingSignal() {
  if (!armed_) return;
  for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
    if ((installed_ & (1u << i)) == 0) continue;
    // A handler installed since then by someone else stays.
    struct sigaction found {};
    if (::sigaction(kEndingSignals[i], nullptr, &found) != 0 || !is_ours(found)) continue;
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    ::sigaction(kEndingSignals[i], &standard, nullptr);
  }
  removing.store(false);
  in_use.store(false);
}

}  // namespace dovek_fs::file
