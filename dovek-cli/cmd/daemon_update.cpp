#include "dovek-cli/cmd/daemon_update.h"

#include <fcntl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "async/awaitable.h"
#include "async/race.h"
#include "dovek-cli/base/cli.h"
#include "formats/protobuf.h"
#include "fs/atomic.h"
#include "fs/file.h"
#include "fs/lock.h"
#include "log/log.h"
#include "process/child.h"
#include "process/pipes.h"
#include "text/ascii.h"

namespace velmora::cmd::daemon_update {

namespace {

namespace v1 = dovek_protocol::v1;
using namespace std::chrono_literals;

constexpr size_t kLineBuffer = 8192;
constexpr auto kReadyLimit = 10s;

using Step = std::expected<void, std::string>;

// Starts the worker and waits for its first line, "ready"; the worker is reaped by a task of its
// own and never waited for here.
dovek_async::Async<Step> start_worker(const std::filesystem::path& executable, const dovek_env::Environment& env) {
  dovek_process::Spec spec;
  spec.program = executable;
  spec.args = {"daemon-update-worker"};
  spec.env = env;
  spec.in = dovek_process::Stream::Null;
  spec.out = dovek_process::Stream::Pipe;
  spec.err = dovek_process::Stream::Null;
  spec.own_process_group = true;
  spec.on_drop = dovek_process::OnDrop::Leave;
  auto spawned = dovek_process::spawn(spec);
  if (!spawned) co_return Step(std::unexpected("Could not start the update worker: " + spawned.error().message()));
  std::shared_ptr<dovek_process::Child> child = std::move(*spawned);
  if (!child->out) co_return Step(std::unexpected("Missing update worker output"));
  auto ex = co_await dovek_async::current_executor();
  auto out = std::make_shared<dovek_process::PipeReader>(ex, std::move(child->out));
  dovek_async::detach(ex, [](std::shared_ptr<dovek_process::Child> c) -> dovek_async::Async<void> {
    (void)co_await dovek_process::wait_exit(std::move(c));
  }(child));

  std::string line;
  std::optional<std::optional<std::string>> read;
  auto race = dovek_async::first_of(dovek_async::into(out->read_line(line, kLineBuffer), read),
                                    dovek_async::sleep_for(kReadyLimit));
  if (co_await std::move(race) == 1 || !read) co_return Step(std::unexpected("timed out"));
  if (*read) co_return Step(std::unexpected(**read));
  if (dovek_text::trim_end_line_breaks(line) != "ready" || line.empty())
    co_return Step(std::unexpected("The update worker could not start"));
  co_return Step();
}

}  // namespace

dovek_async::Async<std::expected<v1::DaemonUpdateResponse, v1::Error>> DaemonUpdateControl::update(bool start) {
  using Out = std::expected<v1::DaemonUpdateResponse, v1::Error>;
  auto locking = mu_.lock();
  auto guard = co_await std::move(locking);
  auto fail = [](const std::string& cause) {
    dovek_log::warn("velmora::cmd::daemon_update", "daemon update control failed", {{"error", cause}});
    return Out(std::unexpected(v1::Error{v1::ErrorCode::Internal, std::string(kFailedAnswer)}));
  };
  if (start) {
    auto op = start_worker(executable_, env_);
    auto started = co_await std::move(op);
    if (!started) co_return fail(started.error());
  }
  v1::DaemonUpdateResponse answer;
  answer.running_version = kVersion;

  const auto dir = state_root_ / "update";
  const auto lock_path = dir / "remote-operation.lock";
  const auto file = dir / "remote-operation.pb";
  if (auto made = dovek_fs::atomic::ensure_private_dir(dir); !made) co_return fail(made.error().message());
  if (auto tight = dovek_fs::atomic::ensure_private_file(lock_path); !tight) co_return fail(tight.error().message());
  auto lock_fd = dovek_fs::file::open(lock_path, O_RDWR | O_CREAT, 0600);
  if (!lock_fd) co_return fail(lock_fd.error().message());
  auto taken = dovek_fs::lock::lock_fd(*lock_fd, dovek_fs::lock::Kind::Exclusive, /*wait=*/false);
  if (!taken) co_return fail(taken.error().message());
  const bool no_worker = *taken;

  if (auto tight = dovek_fs::atomic::ensure_private_file(file); !tight) co_return fail(tight.error().message());
  auto bytes = dovek_fs::file::read_regular_file(file);
  if (!bytes && bytes.error().kind() != dovek_fs::io::ErrorKind::NotFound) co_return fail(bytes.error().message());
  if (bytes) {
    auto operation = dovek_formats::protobuf::decode<v1::DaemonUpdateOperation>(*bytes);
    if (!operation) co_return fail(operation.error().to_string());
    if (!v1::known(operation->state)) co_return fail("Invalid update state");
    // Running, and no worker holds the lock any more: it is gone.
    if (no_worker && operation->state == v1::DaemonUpdateState::Running) {
      operation->state = v1::DaemonUpdateState::Failed;
      operation->message = std::string(kStale);
    }
    answer.operation = std::move(*operation);
  }
  co_return Out(std::move(answer));
}

}  // namespace velmora::cmd::daemon_update
