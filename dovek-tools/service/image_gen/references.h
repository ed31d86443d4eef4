#pragma once

// Reference images of an image operation: byte-exact snapshots in the operation's directory,
// described in its receipt, and their uploads to Storage one at a time, each recorded in the
// receipt before the next begins.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "dovek-tools/path_policy.h"
#include "dovek-tools/service/image_gen.h"
#include "dovek-tools/service/image_gen/files.h"
#include "dovek-tools/service/image_gen/receipt.h"

namespace dovek_formats {
struct Uuid;
}

namespace dovek_tools::image_gen {

// All references of one call together.
inline constexpr uint64_t kReferenceBudget = 16777216;

namespace references {

// The Idempotency-Key of reference `index` (from 0) of an operation.
std::string idempotency_key(const dovek_formats::Uuid& operation, size_t index);

// Checks each path's image and copies it to "reference-<i>" in the operation directory; the
// receipt's descriptions, in call order.
[[nodiscard]] std::expected<std::vector<Reference>, Error> snapshot(const std::vector<std::string>& paths,
                                                                    const path_policy::PathPolicy& policy,
                                                                    const std::filesystem::path& operation_dir);

// Uploads the snapshots whose file ids the receipt's request lacks, saving the receipt after
// each. Blocks the calling thread; a stop request drops the upload in flight.
[[nodiscard]] std::expected<void, Error> upload_pending(std::string_view storage,
                                                        const std::filesystem::path& operation_dir,
                                                        const ImageIdentity& identity, Receipt& receipt,
                                                        std::stop_token stop = {});

}  // namespace references
}  // namespace dovek_tools::image_gen
