#pragma once

// Where the rg program lives: looked up once per process along PATH, on the blocking pool.

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "async/fwd.h"

namespace dovek_tools::grep {

// The first executable regular file named "rg" in the ":"-separated `path_env`, in order.
// Empty and relative entries are skipped: they would name a different directory for every
// working directory, and a repository under review must not plant its own "rg". Blocking.
std::optional<std::filesystem::path> find_rg(std::string_view path_env);

// One search for rg, made on first use and remembered, also when it found nothing: rg installed
// later is not seen. Shared by every grep tool, so held by reference count.
class RgDiscovery : public std::enable_shared_from_this<RgDiscovery> {
 public:
  using Search = std::function<std::optional<std::filesystem::path>(std::string_view path_env)>;
  using Post = std::function<void(std::function<void()>)>;

  explicit RgDiscovery(Search search = find_rg) : search_(std::move(search)) {}

  // The remembered answer; the first use searches the `path_env` it brings, and concurrent
  // first uses wait for that one search. Blocking.
  const std::optional<std::filesystem::path>& get(std::string_view path_env);

  // get() from a task: a first use searches on the pool `post` hands work to (a thread of its
  // own without one). The error is why the search did not run (the pool dropped it), and nothing
  // is remembered then.
  [[nodiscard]] dovek_async::Async<std::expected<std::optional<std::filesystem::path>, std::string>> locate(
      Post post, std::string path_env);

  // The process's one discovery.
  static const std::shared_ptr<RgDiscovery>& process();

 private:
  Search search_;
  std::once_flag once_;
  std::atomic<bool> known_{false};
  std::optional<std::filesystem::path> location_;  // written once, before `known_` is raised
};

}  // namespace dovek_tools::grep
