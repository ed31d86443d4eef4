/*
 * Turns the arguments of an image_gen call into a Receipt, and later decides whether a receipt
 * belongs to the current caller. prepare() checks the arguments and the output path before it
 * snapshots references, so a call refused by those checks has copied none. validate_identity()
 * compares a receipt with the caller and with this service's own addresses. recovery_error() looks
 * for the receipt on disk to decide whether a failure may point to recovery.
 */
#include "dovek-tools/service/image_gen/backend.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "dovek-tools/service/image_gen/references.h"
#include "dovek-tools/service/image_gen/request.h"
#include "formats/uuid_v5.h"
#include "fs/entry.h"
#include "fs/path.h"
#include "text/unicode_class.h"
#include "text/utf8.h"

namespace dovek_tools::image_gen::backend {

namespace {

[[nodiscard]] Error invalid(std::string message) { return Error{Error::Invalid{std::move(message)}}; }

// At least one letter or digit is required: "___" is refused, while "é" passes. The limit counts
// bytes, so multi-byte characters use it up faster. Validity is checked first because the loop
// steps from one whole character to the next by its decoded length.
bool descriptive_stem(const std::string& stem) {
  if (stem.empty() || stem.size() > kMaxStemBytes || !dovek_text::is_valid_utf8(stem)) return false;
  for (size_t i = 0; i < stem.size();) {
    auto d = dovek_text::decode(stem, i);
    if (dovek_text::is_alphanumeric(d.c)) return true;
    i += d.len;
  }
  return false;
}

}  // namespace

std::expected<Receipt, Error> Service::prepare(const Args& args, std::string_view operation_id,
                                               const path_policy::PathPolicy& policy, const ImageIdentity& identity,
                                               const std::filesystem::path& operation_dir) const {
  // Trimming comes before the size check, so surrounding white space does not count against the
  // limit and a prompt of nothing else is empty. The request gets the trimmed text; the receipt's
  // input keeps the arguments as given.
  std::string_view prompt = args.prompt ? dovek_text::trim_white_space(*args.prompt) : std::string_view();
  if (prompt.empty() || prompt.size() > kMaxPromptBytes)
    return std::unexpected(invalid("A nonempty prompt of at most 16384 UTF-8 bytes is required"));
  if (!args.output_path) return std::unexpected(invalid("output_path is required"));
  auto output = policy.resolve_through_symlinks(*args.output_path);
  if (!output) return std::unexpected(Error{Error::Path{std::move(output.error())}});
  // Recorded ahead of the checks below, so the path is noted even when the call is then refused.
  path_policy::record_observed_path(policy.recorder(), *output);
  // Anything at all at the output, a dangling link included, is never overwritten.
  auto existing = dovek_fs::file::symlink_status(*output);
  if (existing) return std::unexpected(invalid("Output already exists; choose a new output_path"));
  // ENOENT alone means the name is free. After another error, such as a directory that may not be
  // searched, it is unknown whether something is there, so the error is reported.
  if (existing.error().raw_os_error() != ENOENT) return std::unexpected(Error{Error::Io{existing.error()}});
  auto format = output_format(*output);
  if (!format) return std::unexpected(invalid(std::move(format.error())));
  std::string stem = output->stem().string();
  if (!descriptive_stem(stem)) return std::unexpected(invalid("Use a descriptive filename of at most 240 bytes"));
  auto ratio = aspect_ratio_value(args.aspect_ratio);
  if (!ratio) return std::unexpected(invalid(std::move(ratio.error())));
  // This step writes into operation_dir, so it comes after the other checks have passed.
  auto references = references::snapshot(args.reference_image_paths, policy, operation_dir);
  if (!references) return std::unexpected(std::move(references.error()));

  // No file ids are known at this point; the references travel in the receipt as local snapshots,
  // and the id list stays empty.
  GenerateImageRequest request{.organization_id = identity.organization,
                               .operation_id = std::string(operation_id),
                               .model = std::string(kImageModel),
                               .prompt = std::string(prompt),
                               .reference_file_ids = {},
                               .aspect_ratio = *ratio,
                               .resolution = kResolution,
                               .output_format = *format,
                               .filename = stem};
  return Receipt{.input = args,
                 .account = identity.account,
                 .organization = identity.organization,
                 .workspace = policy.root(),
                 .endpoint = endpoint,
                 .storage = storage,
                 .output = *output,
                 .request = dovek_formats::protobuf::encode(request),
                 .references = std::move(*references)};
}

// Account, organization and both service addresses must match as exact text, so a missing final
// slash already makes another endpoint. The workspace is compared by components, so "/w" and "/w/"
// agree. The token is not compared, and a renewed one still matches.
std::expected<void, Error> Service::validate_identity(const Receipt& receipt, const ImageIdentity& identity,
                                                      const path_policy::PathPolicy& policy) const {
  bool same = receipt.account == identity.account && receipt.organization == identity.organization &&
              receipt.endpoint == endpoint && receipt.storage == storage &&
              dovek_fs::path::same_components(receipt.workspace, policy.root());
  if (!same) return std::unexpected(Error{Error::Identity{}});
  return {};
}

Error Service::recovery_error(std::string_view operation_id, Error error) const {
  std::filesystem::path receipt = root / std::string(operation_id) / "receipt.json";
  // The link itself is examined, not its target, so a symlink named receipt.json does not count.
  // Without a regular file there, the error goes back unchanged, since there would be no saved
  // receipt for the recovery instruction to rely on.
  if (auto st = dovek_fs::file::symlink_status(receipt); st && S_ISREG(st->st_mode))
    return Error::operation(std::string(operation_id), std::move(error));
  return error;
}

std::shared_ptr<const Service> make_backend(std::string image_endpoint, std::string storage_endpoint,
                                            std::filesystem::path operations_dir,
                                            std::shared_ptr<const Credentials> credentials, std::string_view scope) {
  // The standard OID namespace: the workspace text names the scope of its operations.
  static const dovek_formats::Uuid kOidNamespace = *dovek_formats::Uuid::parse("6ba7b812-9dad-11d1-80b4-00c04fd430c8");
  // A version 5 UUID is a hash of its namespace and name, so an equal scope gives the same
  // operation_namespace in every session.
  return std::make_shared<const Service>(Service{.endpoint = std::move(image_endpoint),
                                                 .storage = std::move(storage_endpoint),
                                                 .root = std::move(operations_dir),
                                                 .credentials = std::move(credentials),
                                                 .operation_namespace = dovek_formats::uuid_v5(kOidNamespace, scope)});
}

}  // namespace dovek_tools::image_gen::backend
