/*
 * Downloads one plugin package and returns it as a verified revision. resolve asks the service for
 * the installation and its file list. download_revision checks identity and limits, fetches each
 * file in chunks into a private staging directory, adds the provenance file and opens the result
 * against the expected revision. The order matters: nothing is written before the inventory has
 * passed, and the provenance goes in after the folders exist. The staging directory is removed on
 * success and on failure alike.
 */
#include "dovek-runtime/plugins/download.h"

#include <fcntl.h>

#include <filesystem>
#include <set>
#include <string_view>
#include <system_error>

#include "fs/entry.h"
#include "fs/file.h"

#include "velmora-plugins/revision.h"
#include "velmora-plugins/validation.h"

namespace dovek_runtime::plugins::download {

namespace pv1 = dovek_plugins_protocol::v1;

// Judges the whole file list from its declared sizes before anything is fetched. The provenance
// counts towards the package total although it is not a listed resource.
std::expected<void, PluginError> validate_inventory(std::span<const dovek_plugins_protocol::v1::ResourceInfo> resources,
                                                    uint64_t provenance_size) {
  if (resources.empty() || resources.size() > kMaxResources || provenance_size > kMaxProvenanceBytes)
    return std::unexpected(PluginError::invalid_response("package limits"));
  uint64_t total = provenance_size;
  // Holds views into the caller's resources, which outlive the call, so no path is copied.
  std::set<std::string_view> paths;
  for (const auto& resource : resources) {
    if (auto ok = velmora_plugins::validation::relative_path(resource.path); !ok)
      return std::unexpected(PluginError::revision_verification(std::move(ok.error())));
    // The provenance path is reserved because download_revision writes that file itself. A
    // repeated path is refused here, since its second file could not be created later anyway.
    if (resource.path == velmora_plugins::revision::kProvenancePath || !paths.insert(resource.path).second ||
        resource.size > kMaxResourceBytes)
      return std::unexpected(PluginError::invalid_response("resource inventory"));
    // Both terms are at most 16 MiB and the total stays within 65 MiB here, so this cannot wrap.
    total += resource.size;
    if (total > kMaxPackageBytes) return std::unexpected(PluginError::invalid_response("package limits"));
  }
  return {};
}

namespace {

// The most data accepted in a single reply; a larger chunk is refused, not split.
constexpr size_t kMaxChunk = 65'536;

// A staging directory that goes, with what was written into it, however the download ends.
class Staging {
 public:
  explicit Staging(std::filesystem::path path) : path_(std::move(path)) {}
  // A copy would remove the directory while the other object still uses it, so the type cannot be
  // copied.
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  ~Staging() {
    // The error_code form reports failure without a filesystem exception, which must not leave a
    // destructor. A failed removal is ignored.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

PluginError io_error(dovek_fs::io::IoError e) { return PluginError::io(std::move(e)); }

// Every missing directory from the staging root down to `dir`.
[[nodiscard]] std::expected<void, PluginError> make_parents(const std::filesystem::path& root,
                                                            const std::filesystem::path& dir) {
  // For root /t and dir /t/a/b this makes /t/a and then /t/a/b. When dir is the root itself the
  // relative path is ".", which names the directory already there.
  std::filesystem::path at = root;
  for (const auto& part : dir.lexically_relative(root)) {
    at /= part;
    auto made = dovek_fs::file::make_dir(at, 0777);
    // An existing directory is normal, because files of one package share folders.
    if (!made && made.error().kind() != dovek_fs::io::ErrorKind::AlreadyExists)
      return std::unexpected(io_error(made.error()));
  }
  return {};
}

[[nodiscard]] std::expected<void, PluginError> fetch_resource(const PluginClient& client,
                                                              const pv1::Installation& installation,
                                                              const std::string& plugin_id,
                                                              const pv1::ResourceInfo& resource,
                                                              const std::filesystem::path& root) {
  const std::filesystem::path target = root / resource.path;
  if (!target.has_parent_path() || target.parent_path() == target)
    return std::unexpected(PluginError::invalid_response("resource path"));
  if (auto made = make_parents(root, target.parent_path()); !made) return made;
  // O_EXCL makes the open fail if the file exists, so one resource can never overwrite another.
  auto file = dovek_fs::file::open(target, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (!file) return std::unexpected(io_error(file.error()));
  uint64_t received = 0;
  // A resource of size 0 makes no call and leaves an empty file. One of 100,000 bytes sent in the
  // largest chunks takes two: 65,536 at offset 0, then 34,464 at offset 65,536.
  while (received < resource.size) {
    auto chunk =
        read_resource(client, installation.organization_id, plugin_id, installation.revision, resource.path, received);
    if (!chunk) return std::unexpected(chunk.error());
    // The order of these tests matters: offset equals received and total_size equals the declared
    // size before the subtraction, so it cannot go below zero. Non-empty data guarantees progress;
    // an empty chunk would otherwise repeat the same request for ever. The last test stops a chunk
    // from running past the declared size.
    const bool consistent = chunk->revision == installation.revision && chunk->path == resource.path &&
                            chunk->offset == received && chunk->total_size == resource.size && !chunk->data.empty() &&
                            chunk->data.size() <= kMaxChunk && chunk->total_size - chunk->offset >= chunk->data.size();
    if (!consistent) return std::unexpected(PluginError::invalid_response("resource chunk"));
    if (auto wrote = dovek_fs::file::write_all(file->get(), chunk->data); !wrote)
      return std::unexpected(io_error(wrote.error()));
    received += chunk->data.size();
  }
  // The mode given at creation is narrowed by the process's umask, so the final one is set
  // explicitly once the content is complete.
  if (auto mode = dovek_fs::file::set_mode(*file, resource.executable ? 0755 : 0644); !mode)
    return std::unexpected(io_error(mode.error()));
  return {};
}

}  // namespace

std::expected<velmora_plugins::revision::Revision, PluginError> download_revision(
    const PluginClient& client, const pv1::ResolvedPlugin& resolved, const std::string& plugin_id,
    const std::filesystem::path& staging_parent) {
  if (!resolved.installation) return std::unexpected(PluginError::invalid_response("missing installation"));
  const pv1::Installation& installation = *resolved.installation;
  // The answer must be about the plugin that was asked for, and about the client's organization if
  // it names one. Without one, whichever organization the service reports is used for the reads.
  if (installation.plugin_id != plugin_id || installation.organization_id.empty() || installation.generation < 1 ||
      (client.organization && *client.organization != installation.organization_id))
    return std::unexpected(PluginError::invalid_response("installation identity"));
  if (auto ok = validate_inventory(resolved.resources, resolved.provenance_json.size()); !ok)
    return std::unexpected(ok.error());
  std::filesystem::path parent = staging_parent;
  // An empty parent means the system's temporary root.
  if (parent.empty()) {
    auto root = dovek_fs::file::temp_root();
    if (!root) return std::unexpected(io_error(root.error()));
    parent = std::move(*root);
  }
  auto made = dovek_fs::file::make_temp_dir(parent / "velmora-plugin-download-");
  if (!made) return std::unexpected(io_error(made.error()));
  // From here on, each return removes the directory. An earlier return has nothing to clean up.
  Staging staging(std::move(*made));
  // Files are fetched one after another, and the first failure ends the download.
  for (const auto& resource : resolved.resources)
    if (auto fetched = fetch_resource(client, installation, plugin_id, resource, staging.path()); !fetched)
      return std::unexpected(fetched.error());
  // Its folder is the one the manifest's resource made: a package without one fails here.
  const std::filesystem::path provenance = staging.path() / std::string(velmora_plugins::revision::kProvenancePath);
  {
    auto file = dovek_fs::file::open(provenance, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (!file) return std::unexpected(io_error(file.error()));
    if (auto wrote = dovek_fs::file::write_all(file->get(), resolved.provenance_json); !wrote)
      return std::unexpected(io_error(wrote.error()));
  }
  // Checks the files on disk against the revision the service named. The returned value outlives
  // the staging directory, so callers must not look for the package's files there.
  auto revision = velmora_plugins::revision::Revision::open(staging.path(), installation.revision);
  if (!revision) return std::unexpected(PluginError::revision_verification(std::move(revision.error())));
  // Content that matches its revision can still belong to another plugin, so the manifest's own id
  // is compared as well.
  if (revision->manifest.id != plugin_id) return std::unexpected(PluginError::invalid_response("manifest identity"));
  return std::move(*revision);
}

// Passes no staging parent and so relies on the declared default. An error from the first call is
// returned before any file is touched.
std::expected<velmora_plugins::revision::Revision, PluginError> resolve(const PluginClient& client,
                                                                        const std::string& plugin_id) {
  auto resolved = resolve_call(client, plugin_id);
  if (!resolved) return std::unexpected(resolved.error());
  return download_revision(client, *resolved, plugin_id);
}

}  // namespace dovek_runtime::plugins::download
