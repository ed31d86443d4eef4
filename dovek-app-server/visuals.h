#pragma once

// The visual library as the server's handlers use it: one library per (managed-agents endpoint,
// account scope), made on first use and kept in the hub for the server's life. The library and
// its preview registry live with the canvas tool; the server sees them through this interface.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/fwd.h"
#include "config/paths.h"
#include "dovek-app-server/hub.h"
#include "dovek-tools/workspace/shell_process/toolchain_host.h"

namespace dovek_env {
class Environment;
}
namespace dovek_tools::canvas::library {
class Library;
}

namespace dovek_app_server::visuals {

// One visual as the library lists it.
struct Item {
  std::string id;
  std::string title;
  std::filesystem::path path;  // its folder
  int64_t modified_at_ms = 0;
  uint8_t format = 0;  // 0 explainer, 1 canvas, 2 note
  std::optional<std::string> project;
  std::optional<std::string> origin_session_id;
  std::string account_id;  // whose library holds it
};

struct Listing {
  std::vector<Item> items;  // in library order
  uint32_t unreadable = 0;
};

// A preview the registry knows of.
struct PreviewState {
  std::string url;
  uint64_t rendered_revision = 0;
  std::optional<uint8_t> source_status;
};

class Library : public hub::CanvasLibrary {
 public:
  // The source file of a visual that `path` names inside the library; none when it names none.
  [[nodiscard]] virtual std::expected<std::optional<std::filesystem::path>, std::string> source_file(
      std::string_view path) const = 0;
  [[nodiscard]] virtual std::expected<Listing, std::string> list() const = 0;
  // The visual of that id; none when the library has none.
  [[nodiscard]] virtual std::expected<std::optional<Item>, std::string> resolve(std::string_view id) const = 0;
  // Gives the copied folder `folder`, which still carries `id`, an id of its own; the copy.
  [[nodiscard]] virtual std::expected<Item, std::string> register_copy(std::string_view id,
                                                                       std::string_view folder) const = 0;

  // The library's previews. Opening waits until the preview is ready.
  [[nodiscard]] virtual dovek_async::Async<std::expected<void, std::string>> open_preview(Item item) const = 0;
  // Gives up the visual's recovery, then stops its preview.
  [[nodiscard]] virtual dovek_async::Async<std::expected<void, std::string>> stop_preview(std::string id) const = 0;
  [[nodiscard]] virtual dovek_async::Async<std::optional<PreviewState>> preview_state(std::string id) const = 0;
  // Shuts down a running preview of `id` served from a folder named `folder_name`, and forgets it.
  [[nodiscard]] virtual dovek_async::Async<std::expected<void, std::string>> retire_copy_preview(
      std::string id, std::string folder_name) const = 0;
  // The canvas library itself, for the canvas tools of the account's sessions; none for a
  // library that is no canvas library.
  virtual std::shared_ptr<const dovek_tools::canvas::library::Library> canvas_library() const { return nullptr; }
};

// Makes the library of an (endpoint, scope) pair; the canvas error's text on failure.
using Make = std::function<std::expected<std::shared_ptr<Library>, std::string>(
    const std::string& endpoint, const std::string& scope, const dovek_config::paths::Paths& paths)>;

// The maker of canvas libraries in the documents folder of `env`, each with its own previews run
// by the NORV toolchain pinned beside the program (or the one `make_host` makes).
Make canvas_libraries(const dovek_env::Environment& env,
                      dovek_tools::shell_process::ToolchainHostFactory make_host = nullptr);

}  // namespace dovek_app_server::visuals
