// The shell runner's view of the managed toolchain host pinned next to the program.

#include "async/awaitable.h"
#include "dovek-toolchain/host.h"
#include "dovek-tools/workspace/shell_process/manager.h"

namespace dovek_tools::shell_process {

namespace {

class PinnedToolchainHost final : public ToolchainHost {
 public:
  PinnedToolchainHost(std::filesystem::path exe, std::filesystem::path store)
      : host_(std::make_shared<dovek_toolchain::host::Host>(std::move(exe), std::move(store))) {}

  [[nodiscard]] std::expected<std::filesystem::path, std::string> launcher() const override {
    auto r = host_->launcher();
    if (!r) return std::unexpected(r.error().to_string());
    return std::move(*r);
  }

  [[nodiscard]] dovek_async::Async<std::expected<std::filesystem::path, std::string>> write_launcher() const override {
    auto writing = host_->write_launcher();
    auto r = co_await std::move(writing);
    if (!r) co_return std::unexpected(r.error().to_string());
    co_return std::move(*r);
  }

  [[nodiscard]] dovek_async::Async<std::expected<void, std::string>> prepare(
      dovek_execution_contracts::cancel::CancelToken cancel) const override {
    auto leasing = host_->lease_bundled_toolchain(std::move(cancel));
    auto lease = co_await std::move(leasing);
    if (!lease) co_return std::unexpected(lease.error().to_string());
    co_return std::expected<void, std::string>{};
  }

 private:
  std::shared_ptr<dovek_toolchain::host::Host> host_;
};

}  // namespace

ToolchainHostFactory pinned_toolchain_factory() {
  return [](const std::filesystem::path& exe, const std::filesystem::path& store) {
    return std::make_shared<const PinnedToolchainHost>(exe, store);
  };
}

std::expected<void, types::ShellProcessError> ShellProcessManager::configure_norv(
    const std::filesystem::path& state_root) {
  return configure_norv(state_root, pinned_toolchain_factory());
}

}  // namespace dovek_tools::shell_process
