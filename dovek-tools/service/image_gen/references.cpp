/*
 * Copies the user's reference images into the operation's directory and later uploads those
 * copies. snapshot checks and stores the files and returns their names, types and digests for the
 * receipt. upload_pending works from the receipt and the copies, so later changes to the user's
 * files don't matter. The ids already in the encoded request mark how far the uploads got, which
 * lets a repeated call continue after the last saved one.
 */
#include "dovek-tools/service/image_gen/references.h"

#include "dovek-tools/service/image_gen/request.h"
#include "dovek-tools/service/storage.h"
#include "formats/digest.h"
#include "formats/uuid_v5.h"
#include "fs/atomic.h"
#include "fs/file.h"

namespace dovek_tools::image_gen {

namespace {

Error invalid_reference(std::string message) { return Error{Error::Invalid{std::move(message)}}; }
Error io_failed(dovek_fs::io::IoError e) { return Error{Error::Io{std::move(e)}}; }

// The index counts from 0 and has no extension, while Reference::name counts from 1: the first
// image is stored as "reference-0" and named, say, "reference-1.png". Both functions and the key
// use this form, so they must change together.
std::string snapshot_name(size_t index) { return "reference-" + std::to_string(index); }

}  // namespace

namespace references {

// A version 5 UUID depends solely on its inputs, so uploading the same image of the same operation
// again carries the same key.
std::string idempotency_key(const dovek_formats::Uuid& operation, size_t index) {
  return dovek_formats::uuid_v5(operation, snapshot_name(index)).to_string();
}

std::expected<std::vector<Reference>, Error> snapshot(const std::vector<std::string>& paths,
                                                      const path_policy::PathPolicy& policy,
                                                      const std::filesystem::path& operation_dir) {
  if (paths.size() > kMaxReferences)
    return std::unexpected(invalid_reference("At most five reference images are supported"));
  // One budget covers the files together: each read may take what earlier ones left, so the order
  // of the paths decides which file goes over.
  uint64_t budget = kReferenceBudget;
  std::vector<Reference> out;
  for (size_t i = 0; i < paths.size(); ++i) {
    auto resolved = policy.resolve_through_symlinks(paths[i]);
    if (!resolved) return std::unexpected(Error{Error::Path{std::move(resolved.error())}});
    path_policy::record_observed_path(policy.recorder(), *resolved);
    auto bytes = files::read(*resolved, budget);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // Decoding comes before writing, so a file that is not an acceptable image is not stored.
    // Copies of earlier paths remain when a later one fails.
    auto decoded = files::decode(*bytes, /*max_side=*/4096, /*max_bytes=*/67108864);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    std::string ext = decoded->mime == "image/jpeg" ? "jpg" : decoded->mime == "image/png" ? "png" : "webp";
    // Digest and copy come from the same bytes in memory, so a change to the source file in
    // between cannot make them differ.
    std::string digest = dovek_formats::sha256_hex(*bytes);
    auto written = dovek_fs::atomic::atomic_write_private_detailed(operation_dir / snapshot_name(i), *bytes);
    if (!written) return std::unexpected(io_failed(std::move(written.error().error)));
    out.push_back(Reference{"reference-" + std::to_string(i + 1) + "." + ext, decoded->mime, std::move(digest)});
    // This cannot wrap below zero, as the read was limited to the remaining budget.
    budget -= bytes->size();
  }
  return out;
}

std::expected<void, Error> upload_pending(std::string_view storage, const std::filesystem::path& operation_dir,
                                          const ImageIdentity& identity, Receipt& receipt, std::stop_token stop) {
  auto request = dovek_formats::protobuf::decode<GenerateImageRequest>(receipt.request);
  if (!request) return std::unexpected(invalid_reference("Invalid image request receipt"));
  size_t n = receipt.references.size();
  size_t done = request->reference_file_ids.size();
  // More ids than references would mean the request and the list don't belong together. Ids match
  // references by position.
  if (n > kMaxReferences || done > n) return std::unexpected(invalid_reference("Invalid image reference receipt"));
  // With three references and one id saved, the loop starts at i = 1 and uploads the second and
  // third. When nothing is pending it does not run, and neither files nor the operation id are
  // looked at.
  for (size_t i = done; i < n; ++i) {
    const Reference& reference = receipt.references[i];
    auto bytes = files::read(operation_dir / snapshot_name(i), kReferenceBudget);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // The copy may have changed since the snapshot, perhaps in an earlier run, so it must match
    // the receipt before it is sent.
    if (dovek_formats::sha256_hex(*bytes) != reference.digest)
      return std::unexpected(invalid_reference("Image reference snapshot changed"));
    auto operation = dovek_formats::Uuid::parse(request->operation_id);
    if (!operation) return std::unexpected(Error{Error::Identity{}});
    auto id = storage::upload(storage, identity.organization, identity.token, idempotency_key(*operation, i), *bytes,
                              reference.name, reference.mime, stop);
    if (!id) return std::unexpected(std::move(id.error()));
    request->reference_file_ids.push_back(std::move(*id));
    // The receipt is updated in place, so after success the caller's copy holds the request with
    // its new ids, ready to send.
    receipt.request = dovek_formats::protobuf::encode(*request);
    // Each id is safe on disk before the next upload starts.
    if (auto saved = save_receipt(operation_dir, receipt); !saved)
      return std::unexpected(invalid_reference(std::move(saved.error().message)));
  }
  return {};
}

}  // namespace references
}  // namespace dovek_tools::image_gen
