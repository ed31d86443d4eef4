#pragma once

// The list_dir listing: a blocking walk of one directory (or its subtree), run on a worker thread.

#include <atomic>
#include <expected>
#include <memory>
#include <string>

#include "dovek-tools/path_policy.h"
#include "dovek-tools/workspace/list_dir.h"
#include "dovek-tools/workspace/list_dir/args.h"
#include "execution-contracts/cancel.h"

namespace dovek_tools::list_dir {

struct ListContext {
  path_policy::PathPolicy policy;
  dovek_execution_contracts::cancel::CancelToken cancel;
  std::shared_ptr<std::atomic<bool>> stop;
  std::optional<std::filesystem::path> global_excludes;
};

[[nodiscard]] std::expected<std::string, ListDirError> list(const ListContext& ctx, const ListDirArgs& args);

}  // namespace dovek_tools::list_dir
