#pragma once

// The user's saved visuals: one folder per visual under Documents/Velmora/Visuals/<library key>,
// each marked by its canvas.json. File work only, every operation blocking (callers run them on
// the blocking pool), except `open`, which starts the visual's preview through the library's own
// canvas manager.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/fwd.h"
#include "dovek-tools/registry.h"
#include "dovek-tools/workspace/canvas.h"
#include "dovek-tools/workspace/canvas/protocol.h"
#include "dovek-tools/workspace/shell_process/manager.h"
#include "execution-contracts/cancel.h"

namespace dovek_env {
class Environment;
}

namespace dovek_tools::canvas {
class CanvasManager;
}

namespace dovek_tools::canvas::library {

inline constexpr size_t kMaxMetadataBytes = 16384;

struct Modified {
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;
  friend auto operator<=>(const Modified&, const Modified&) = default;
};

struct Item {
  std::string id;
  std::string title;
  std::filesystem::path path;
  protocol::Format format = protocol::Format::Explainer;
  std::optional<std::string> project;
  std::optional<std::string> chat;
  Modified modified;
  friend bool operator==(const Item&, const Item&) = default;
};

struct Scan {
  std::vector<Item> items;  // newest first
  uint32_t skipped = 0;     // folder entries that could not be read, saturating
};

// The user's documents folder: XDG_DOCUMENTS_DIR from the environment, else from the user-dirs
// file of the configuration folder, else Documents in the home folder; none without a home.
std::optional<std::filesystem::path> documents_folder(const dovek_env::Environment& env);

// The library key of an (endpoint, account) pair: the SHA-256 of endpoint, NUL, account.
std::string library_key(std::string_view endpoint, std::string_view account);

// The starter source file of a format, relative to the visual folder.
std::string_view starter_file(protocol::Format format);

// One visual folder: none when it holds no canvas.json. With `latest`, `modified` is the newest
// change among canvas.json, the top-level files and what lies under public, assets and src.
[[nodiscard]] std::expected<std::optional<Item>, CanvasError> read_item(const std::filesystem::path& folder,
                                                                        bool latest);

class Library : public std::enable_shared_from_this<Library> {
 public:
  // The library of the account at the endpoint, its previews run by a canvas manager of its own
  // whose shell processes use the NORV toolchain under `state_root` (made by `make_host`, else
  // the one pinned beside the program). Makes no directories.
  [[nodiscard]] static std::expected<std::shared_ptr<Library>, CanvasError> create(
      std::string_view endpoint, std::string_view account, const std::filesystem::path& state_root,
      const dovek_env::Environment& env, const shell_process::ToolchainHostFactory& make_host = nullptr);

  const std::filesystem::path& state_root() const { return state_root_; }
  const std::filesystem::path& documents() const { return documents_; }
  const std::string& key() const { return key_; }
  const std::shared_ptr<CanvasManager>& manager() const { return manager_; }

  // The library root, checked level by level; created when `create` is set. Without it the path
  // may not exist yet, but it is never returned when a level is something other than a directory.
  [[nodiscard]] std::expected<std::filesystem::path, CanvasError> root(bool create) const;
  [[nodiscard]] std::expected<Scan, CanvasError> scan(bool latest) const;
  // The visual of that id; two folders carrying it are ChangedIdentity.
  [[nodiscard]] std::expected<std::optional<Item>, CanvasError> resolve(std::string_view id) const;
  // `path` itself when it is exactly the starter source file of a visual of the library, reached
  // without symbolic links; else none.
  [[nodiscard]] std::expected<std::optional<std::filesystem::path>, CanvasError> source_file(
      const std::filesystem::path& path) const;
  // Gives the copied folder `folder_name`, which carries `id` like the folder it was copied from,
  // a new id; serialised per library across processes by a lock file.
  [[nodiscard]] std::expected<Item, CanvasError> register_copy(std::string_view id, std::string_view folder_name) const;
  // Starts (or finds running) the preview of a visual of this library and waits until it is ready.
  // Its file work runs on `blocking`.
  [[nodiscard]] dovek_async::Async<std::expected<protocol::Identity, CanvasError>> open(
      Item item, dovek_execution_contracts::cancel::CancelToken cancel, registry::BlockingPost blocking) const;

 private:
  Library(std::filesystem::path state_root, std::filesystem::path documents, std::string key,
          std::shared_ptr<CanvasManager> manager)
      : state_root_(std::move(state_root)),
        documents_(std::move(documents)),
        key_(std::move(key)),
        manager_(std::move(manager)) {}

  std::filesystem::path state_root_;
  std::filesystem::path documents_;
  std::string key_;
  std::shared_ptr<CanvasManager> manager_;
};

}  // namespace dovek_tools::canvas::library
