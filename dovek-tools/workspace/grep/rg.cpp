/*
 * Finds rg once and hands out the remembered answer: get() runs the search under a once flag, and
 * locate() moves a first get() to the blocking pool, then answers from the field.
 */
#include "dovek-tools/workspace/grep/rg.h"

#include "async/awaitable.h"
#include "dovek-tools/blocking.h"
#include "process/child.h"

namespace dovek_tools::grep {

std::optional<std::filesystem::path> find_rg(std::string_view path_env) {
  return dovek_process::find_program("rg", path_env);
}

const std::optional<std::filesystem::path>& RgDiscovery::get(std::string_view path_env) {
  // If the search throws, the flag stays unset and the next call searches again.
  std::call_once(once_, [&] {
    location_ = search_(path_env);
    // Pairs with the acquire load in locate(), which on seeing true reads location_ without going
    // through the once flag.
    known_.store(true, std::memory_order_release);
  });
  return location_;
}

dovek_async::Async<std::expected<std::optional<std::filesystem::path>, std::string>> RgDiscovery::locate(
    Post post, std::string path_env) {
  if (!known_.load(std::memory_order_acquire)) {
    // The search stats every PATH entry: a slow or hung file system there must not hold a loop.
    auto op = blocking::run(post, "rg-discovery",
                            [self = shared_from_this(), path_env = std::move(path_env)] { (void)self->get(path_env); });
    if (auto failed = co_await std::move(op)) co_return std::unexpected(std::move(*failed));
  }
  co_return location_;
}

const std::shared_ptr<RgDiscovery>& RgDiscovery::process() {
  static const auto discovery = std::make_shared<RgDiscovery>();
  return discovery;
}

}  // namespace dovek_tools::grep
