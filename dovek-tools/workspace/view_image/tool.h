#pragma once

// The view_image call: one PNG, JPEG, GIF or WebP file of at most 20 MiB, checked to decode and
// handed to the call's images; the answer names only the file, its type and its size.

#include <expected>
#include <memory>
#include <string>

#include "dovek-tools/path_policy.h"
#include "dovek-tools/shared_list.h"
#include "dovek-tools/workspace/view_image.h"
#include "dovek-tools/workspace/view_image/args.h"
#include "execution-contracts/outcome.h"

namespace dovek_tools::view_image {

using ImageList = std::shared_ptr<shared_list::SharedList<dovek_execution_contracts::outcome::ToolImage>>;

[[nodiscard]] std::expected<std::string, ViewImageError> call(const ViewImageArgs& args,
                                                              const path_policy::PathPolicy& policy,
                                                              const ImageList& images);

}  // namespace dovek_tools::view_image
