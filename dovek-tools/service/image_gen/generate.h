#pragma once

// One image operation from start to finish: the receipt is on disk before anything is sent, so
// whatever happens afterwards the same operation can be recovered instead of generated again.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/fwd.h"
#include "dovek-tools/service/image_gen/backend.h"
#include "execution-contracts/progress.h"
#include "formats/codec_fwd.h"

namespace dovek_tools::image_gen {

// The result of a saved image, keys in byte order.
struct GenerationResult {
  std::string file_id;
  uint32_t height = 0;
  std::string mime_type;
  std::string operation_id;
  std::string output_path;
  std::vector<std::string> reference_file_ids;
  std::string request_id;
  std::string status = "saved";
  uint32_t width = 0;
};

namespace backend {

// Runs operation `operation_id` (a canonical UUID, stable for one tool call) and gives the
// result as compact JSON. Blocking file and network work runs on threads of its own; a caller
// that goes away releases the operation's lock at once and drops the exchange in flight, so the
// receipt on disk is all that outlives it.
[[nodiscard]] dovek_async::Async<std::expected<std::string, Error>> generate_image(
    Args args, std::shared_ptr<const Service> service, std::string operation_id, path_policy::PathPolicy policy,
    std::optional<dovek_execution_contracts::progress::ToolChunkTx> progress);

}  // namespace backend
}  // namespace dovek_tools::image_gen

DOVEK_DECLARE_CODEC(dovek_tools::image_gen::GenerationResult);
