#pragma once

// The image service as the image_gen tool uses it: where it and Storage are, where operation
// directories live, and the preparation of a new operation's receipt.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/fwd.h"
#include "dovek-tools/path_policy.h"
#include "dovek-tools/service/image_gen.h"
#include "dovek-tools/service/image_gen/receipt.h"
#include "formats/uuid.h"

namespace dovek_tools::image_gen {

// Supplies the identity of image requests; `stale` names a token the service rejected.
class Credentials {
 public:
  virtual ~Credentials() = default;
  [[nodiscard]] virtual dovek_async::Async<std::expected<ImageIdentity, Error>> get(
      std::optional<std::string> stale) const = 0;
};

namespace backend {

inline constexpr size_t kMaxPromptBytes = 16384;
inline constexpr size_t kMaxStemBytes = 240;

struct Service {
  std::string endpoint;        // the image service
  std::string storage;         // where references go and images come from
  std::filesystem::path root;  // the operation directories: <state root>/image-operations
  std::shared_ptr<const Credentials> credentials;
  // New operation ids are name-based UUIDs of a tool call's identity under this namespace.
  dovek_formats::Uuid operation_namespace;

  // A new operation's receipt; reads the file system and snapshots the references into
  // `operation_dir`, but saves nothing.
  [[nodiscard]] std::expected<Receipt, Error> prepare(const Args& args, std::string_view operation_id,
                                                      const path_policy::PathPolicy& policy,
                                                      const ImageIdentity& identity,
                                                      const std::filesystem::path& operation_dir) const;
  // The receipt was made for this account, organization, workspace and these services.
  [[nodiscard]] std::expected<void, Error> validate_identity(const Receipt& receipt, const ImageIdentity& identity,
                                                             const path_policy::PathPolicy& policy) const;
  // `error` as an instruction to recover the operation once its receipt exists.
  [[nodiscard]] Error recovery_error(std::string_view operation_id, Error error) const;
};

// The image backend of a session: the two services, the operations folder (`image-operations`
// under the state root), the credentials, and the namespace of operation ids made from `scope`
// (the workspace text). Nothing is checked or opened here.
std::shared_ptr<const Service> make_backend(std::string image_endpoint, std::string storage_endpoint,
                                            std::filesystem::path operations_dir,
                                            std::shared_ptr<const Credentials> credentials, std::string_view scope);

}  // namespace backend
}  // namespace dovek_tools::image_gen
