#include "dovek-toolchain/host.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "async/loop.h"
#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "async/waiters.h"
#include "dovek-toolchain/install.h"
#include "dovek-toolchain/manifest.h"
#include "dovek-toolchain/store.h"
#include "formats/record.h"
#include "fs/atomic.h"
#include "fs/entry.h"
#include "fs/file.h"
#include "text/text.h"
#include "text/utf8.h"

namespace dovek_toolchain::host {

struct Pin {
  std::string target;
  std::string manifest_sha256;
  bool development = false;
};

}  // namespace dovek_toolchain::host

DOVEK_DECLARE_CODEC(dovek_toolchain::host::Pin);

namespace dovek_toolchain::host {

constexpr auto describe(dovek_formats::tag_t<Pin>) {
  using namespace dovek_formats;
  return record<Pin>("Pin", req("target", &Pin::target), req("manifestSha256", &Pin::manifest_sha256),
                     req("development", &Pin::development))
      .deny_unknown_fields();
}

}  // namespace dovek_toolchain::host

DOVEK_DEFINE_RECORD_CODEC(dovek_toolchain::host::Pin);

namespace dovek_toolchain::host {

namespace fsys = std::filesystem;
using dovek_async::Async;
using dovek_execution_contracts::cancel::CancelToken;
using LeaseRef = std::shared_ptr<const store::Lease>;

namespace {

constexpr uint64_t kPinLimit = 1024;
constexpr auto kBusyDeadline = std::chrono::seconds(120);
constexpr auto kBusyPause = std::chrono::milliseconds(100);

// A launcher word: as it is when made only of the characters the shell never splits or expands.
std::optional<std::string> launcher_word(std::string_view w) {
  bool plain = !w.empty();
  for (char c : w) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("+-./:@]_").find(c) != std::string_view::npos;
    if (!ok) plain = false;
  }
  if (plain) return std::string(w);
  return dovek_text::shell_quote_always(w);
}

[[nodiscard]] std::expected<void, Error> write_launcher_files(const fsys::path& dir, const std::string& exe,
                                                              const std::string& store) {
  std::string line = "exec";
  for (std::string_view w : {std::string_view(exe), std::string_view("toolchain"), std::string_view("host-run"),
                             std::string_view("--store"), std::string_view(store), std::string_view("--")}) {
    auto q = launcher_word(w);
    if (!q) return std::unexpected(Error::invalid("host launch paths"));
    line += " " + *q;
  }
  std::string script = "#!/bin/sh\n" + line + " \"$@\"\n";
  auto fd = dovek_fs::file::open(dir / "norv", O_WRONLY | O_CREAT | O_TRUNC, 0700);
  if (!fd) return std::unexpected(Error::io(fd.error()));
  if (auto w = dovek_fs::file::write_all(fd->get(), script); !w) return std::unexpected(Error::io(w.error()));
  if (auto c = fd->close(); !c) return std::unexpected(Error::io(c.error()));
  if (auto ok = dovek_fs::file::set_mode(dir / "norv", 0700); !ok) return std::unexpected(Error::io(ok.error()));
  for (const char* name : {"hx", "harlex"}) {
    if (auto ok = dovek_fs::file::hard_link(dir / "norv", dir / name); !ok)
      return std::unexpected(Error::io(ok.error()));
  }
  return {};
}

[[nodiscard]] Async<std::expected<void, Error>> pause_or_cancel(const CancelToken& cancel) {
  auto pause = dovek_async::sleep_for(kBusyPause);
  auto cancelled = cancel.cancelled();
  auto race = dovek_async::first_of(std::move(pause), std::move(cancelled));
  if (co_await std::move(race) == 1) co_return std::unexpected(Error(Error::Cancelled{}));
  co_return std::expected<void, Error>{};
}

// The launcher folders of the live hosts, for remove_launchers_now: read from a signal handler, so
// plain characters in fixed slots. A slot's count is odd while it holds a whole folder and even
// while it does not (free, or being noted); a reader that sees the count change while it copies
// skips the slot. A host past the table's size goes unnoted. All zero when free, so the table
// starts out as untouched zero pages: 256 KB written at every start otherwise.
constexpr size_t kLauncherSlots = 64;
constexpr const char* kLauncherFiles[] = {"norv", "hx", "harlex"};
constexpr size_t kLauncherPathMax = 4096;
constexpr size_t kLongestFile = 7;  // "/harlex"

struct LauncherSlot {
  std::atomic<bool> used{false};
  std::atomic<unsigned> count{0};
  char dir[kLauncherPathMax]{};
};
constinit LauncherSlot launcher_slots[kLauncherSlots];

int note_launcher(const fsys::path& dir) {
  const std::string& text = dir.native();
  if (text.size() + kLongestFile + 1 > kLauncherPathMax) return -1;
  for (size_t i = 0; i < kLauncherSlots; ++i) {
    bool free = false;
    if (!launcher_slots[i].used.compare_exchange_strong(free, true)) continue;
    std::memcpy(launcher_slots[i].dir, text.c_str(), text.size() + 1);
    launcher_slots[i].count.fetch_add(1, std::memory_order_release);
    return static_cast<int>(i);
  }
  return -1;
}

void forget_launcher(int slot) {
  if (slot < 0) return;
  launcher_slots[slot].count.fetch_add(1, std::memory_order_acq_rel);
  launcher_slots[slot].used.store(false, std::memory_order_release);
}

// A launcher folder's removal, done once: by its job, or when the job is dropped unrun (a
// runtime that stops drops what its pool has not run yet). Noted for a signal until it is gone.
struct LauncherRemoval {
  fsys::path dir;
  int slot;
  void run() {
    if (dir.empty()) return;
    std::error_code ec;
    fsys::remove_all(dir, ec);
    forget_launcher(slot);
    dir.clear();
  }
  ~LauncherRemoval() { run(); }
};

}  // namespace

void remove_launchers_now() {
  for (auto& slot : launcher_slots) {
    const unsigned before = slot.count.load(std::memory_order_acquire);
    if (before % 2 == 0) continue;
    char dir[kLauncherPathMax];
    std::memcpy(dir, slot.dir, sizeof dir);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (slot.count.load(std::memory_order_relaxed) != before) continue;
    dir[kLauncherPathMax - 1] = 0;
    const size_t n = std::strlen(dir);
    if (n + kLongestFile + 1 > kLauncherPathMax) continue;
    char file[kLauncherPathMax];
    for (const char* name : kLauncherFiles) {
      std::memcpy(file, dir, n);
      file[n] = '/';
      std::memcpy(file + n + 1, name, std::strlen(name) + 1);
      (void)dovek_fs::file::remove_file_in_signal(file);
    }
    (void)dovek_fs::file::remove_dir_in_signal(dir);
  }
}

Host::Host(fsys::path exe, fsys::path store)
    : exe_(std::move(exe)), store_(std::move(store)), cell_waiters_(std::make_shared<dovek_async::Waiters>()) {}

Host::~Host() {
  if (!launcher_dir_) return;
  auto removal = std::make_shared<LauncherRemoval>(*launcher_dir_, launcher_slot_);
  // A host often goes on a loop, with the session that held it: the folder goes on the pool.
  if (auto loop = dovek_async::current_loop())
    if (auto pool = dovek_async::blocking_pool_of(loop->executor())) {
      dovek_async::post(*pool, [removal] { removal->run(); });
      return;
    }
  removal->run();
}

std::expected<fsys::path, Error> Host::launcher() const {
  std::lock_guard lock(launcher_mu_);
  if (launcher_dir_) return *launcher_dir_ / "norv";
  const std::string& exe = exe_.native();
  const std::string& store = store_.native();
  if (exe.empty() || exe[0] != '/' || store.empty() || store[0] != '/')
    return std::unexpected(Error::invalid("host launch paths"));
  fsys::path state_root = store_.parent_path();
  if (store_ == store_.root_path() || state_root.empty()) return std::unexpected(Error::invalid("host state root"));
  if (auto r = dovek_fs::atomic::ensure_private_dir(state_root); !r) return std::unexpected(Error::io(r.error()));
  fsys::path dir;
  while (true) {
    dir = state_root / ("norv-launcher-" + store::random_name_suffix(6));
    auto made = dovek_fs::file::make_dir(dir);
    if (made) break;
    if (made.error().raw_os_error() != EEXIST) return std::unexpected(Error::io(made.error()));
  }
  auto made = [&]() -> std::expected<void, Error> {
    if (!dovek_text::is_valid_utf8(exe) || !dovek_text::is_valid_utf8(store))
      return std::unexpected(Error::invalid("host launch paths"));
    return write_launcher_files(dir, exe, store);
  }();
  if (!made) {
    std::error_code ec;
    fsys::remove_all(dir, ec);
    return std::unexpected(made.error());
  }
  launcher_dir_ = dir;
  launcher_slot_ = note_launcher(dir);
  launcher_written_.store(true, std::memory_order_release);
  return dir / "norv";
}

Async<std::expected<fsys::path, Error>> Host::write_launcher() const {
  if (launcher_written_.load(std::memory_order_acquire)) co_return launcher();
  auto writing = dovek_async::run_off_loop([this] { return launcher(); });
  co_return co_await std::move(writing);
}

Async<std::expected<LeaseRef, Error>> Host::lease_bundled_toolchain(CancelToken cancel) const {
  if (cancel.is_cancelled()) co_return std::unexpected(Error(Error::Cancelled{}));
  if (auto held = lease_.load(std::memory_order_acquire)) co_return held;
  // The one initialisation permit: wait until the cell is filled or nobody holds the permit.
  while (true) {
    std::function<bool()> ready = [this] {
      return lease_.load(std::memory_order_acquire) || !initialising_.load(std::memory_order_acquire);
    };
    auto wait = dovek_async::wait_until(cell_waiters_, ready);
    co_await std::move(wait);
    if (auto held = lease_.load(std::memory_order_acquire)) co_return held;
    bool taken = false;
    if (initialising_.compare_exchange_strong(taken, true, std::memory_order_acq_rel)) break;
  }
  // The permit goes back on every way out, also when the caller abandons the wait half-way:
  // the next caller then tries in turn instead of waiting for ever.
  struct Permit {
    std::atomic<bool>& held;
    dovek_async::Waiters& waiters;
    ~Permit() {
      held.store(false, std::memory_order_release);
      waiters.notify_all();
    }
  } permit{initialising_, *cell_waiters_};
  auto init = initialise(cancel);
  auto r = co_await std::move(init);
  if (r) lease_.store(*r, std::memory_order_release);
  co_return r;
}

namespace {

// The pin of the bundle beside the program, checked, and the lease of its version when the store
// already holds it.
struct Pinned {
  Pin pin;
  LeaseRef lease;
};

[[nodiscard]] std::expected<Pinned, Error> read_pin(const fsys::path& bundle, const store::Store& st) {
  auto pin_bytes = store::read_bounded(bundle / "pin.json", kPinLimit);
  if (!pin_bytes) return std::unexpected(Error(Error::BundleMissing{}));
  auto pin = dovek_formats::from_json<Pin>(*pin_bytes);
  if (!pin) return std::unexpected(Error(Error::Json{pin.error().to_string()}));
  if (pin->target != manifest::kHostTarget) return std::unexpected(Error(Error::Unsupported{}));
  if (!manifest::is_revision(pin->manifest_sha256)) return std::unexpected(Error::invalid("bundled manifest pin"));
  Pinned out{std::move(*pin), nullptr};
  if (auto lease = st.lease(out.pin.manifest_sha256)) {
    if (lease->manifest.development != out.pin.development)
      return std::unexpected(Error::invalid("bundled development policy"));
    out.lease = std::make_shared<const store::Lease>(std::move(*lease));
  }
  return out;
}

}  // namespace

Async<std::expected<LeaseRef, Error>> Host::initialise(CancelToken cancel) const {
  if (!exe_.has_parent_path() || exe_.parent_path() == exe_) co_return std::unexpected(Error(Error::BundleMissing{}));
  const fsys::path bundle = exe_.parent_path() / "norv-toolchain";
  store::Store st(store_);
  auto reading = dovek_async::run_off_loop([bundle, st] { return read_pin(bundle, st); });
  auto pinned = co_await std::move(reading);
  if (!pinned) co_return std::unexpected(std::move(pinned.error()));
  if (pinned->lease) co_return std::move(pinned->lease);
  const Pin& pin = pinned->pin;
  const auto deadline = std::chrono::steady_clock::now() + kBusyDeadline;
  const std::string source = dovek_text::lossy_utf8((bundle / "toolchain.json").native());
  while (true) {
    auto attempt = install::install_from_manifest(st, source, pin.manifest_sha256, pin.development, cancel);
    auto installed = co_await std::move(attempt);
    if (installed) break;
    if (!installed.error().is<Error::Busy>() || std::chrono::steady_clock::now() >= deadline)
      co_return std::unexpected(installed.error());
    auto pause = pause_or_cancel(cancel);
    if (auto p = co_await std::move(pause); !p) co_return std::unexpected(p.error());
  }
  auto leasing = dovek_async::run_off_loop([st, revision = pin.manifest_sha256]() -> std::expected<LeaseRef, Error> {
    auto lease = st.lease(revision);
    if (!lease) return std::unexpected(lease.error());
    return std::make_shared<const store::Lease>(std::move(*lease));
  });
  co_return co_await std::move(leasing);
}

}  // namespace dovek_toolchain::host
