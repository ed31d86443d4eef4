#pragma once

// The read_file call: checks, resolution, a careful open with the space-variant repair, the
// cache and the rendering of one view.

#include <expected>
#include <string>

#include "dovek-tools/path_policy.h"
#include "dovek-tools/workspace/read_file.h"
#include "dovek-tools/workspace/read_file/args.h"

namespace dovek_tools::read_file {

class ReadFileCache;

// Runs on the caller's thread; `cache` may be null.
[[nodiscard]] std::expected<std::string, ReadFileError> call(const ReadFileArgs& args,
                                                             const path_policy::PathPolicy& policy,
                                                             ReadFileCache* cache);

}  // namespace dovek_tools::read_file
