#include "dovek-app-server/canvas_recovery.h"

#include <algorithm>
#include <exception>

#include "async/task.h"
#include "dovek-app-server/saved_canvases.h"
#include "formats/record.h"
#include "fs/atomic.h"
#include "fs/file.h"
#include "fs/path.h"

namespace dovek_app_server::canvas_recovery {

constexpr auto describe(dovek_formats::tag_t<PreviewSession>) {
  using namespace dovek_formats;
  using P = PreviewSession;
  return record<P>("PreviewSession", req("session_id", &P::session_id), req("account_id", &P::account_id),
                   req("canvases", &P::canvases))
      .deny_unknown_fields();
}

}  // namespace dovek_app_server::canvas_recovery

DOVEK_DEFINE_RECORD_CODEC(dovek_app_server::canvas_recovery::PreviewSession);

namespace dovek_app_server::canvas_recovery {

namespace {

std::filesystem::path handoff_file(const dovek_config::paths::Paths& paths) {
  return paths.app_server_dir() / "canvas-handoff.json";
}

error::Error handoff_io(std::string text) { return error::Error::Io{std::move(text)}; }

// The file's entries: a missing file is an empty list.
[[nodiscard]] std::expected<std::vector<PreviewSession>, error::Error> read_handoff(
    const dovek_config::paths::Paths& paths) {
  auto bytes = dovek_fs::file::read_regular_file(handoff_file(paths));
  if (!bytes) {
    if (bytes.error().kind() == dovek_fs::io::ErrorKind::NotFound) return std::vector<PreviewSession>{};
    return std::unexpected(handoff_io(bytes.error().message()));
  }
  auto entries = PreviewSession::from_json(*bytes);
  if (!entries) return std::unexpected(handoff_io(entries.error().to_string()));
  return std::move(*entries);
}

}  // namespace

std::expected<std::vector<PreviewSession>, dovek_formats::ReadError> PreviewSession::from_json(std::string_view bytes) {
  return dovek_formats::from_json<std::vector<PreviewSession>>(bytes);
}

std::string to_json(const std::vector<PreviewSession>& entries) { return dovek_formats::to_json(entries); }

std::expected<void, dovek_fs::io::IoError> write(const dovek_config::paths::Paths& paths,
                                                 const std::vector<PreviewSession>& entries) {
  auto path = handoff_file(paths);
  if (entries.empty()) {
    auto removed = dovek_fs::file::remove_file(path);
    if (!removed && removed.error().kind() != dovek_fs::io::ErrorKind::NotFound)
      return std::unexpected(removed.error());
    return {};
  }
  auto bytes = dovek_formats::try_to_json(entries);
  if (!bytes)
    return std::unexpected(dovek_fs::io::IoError::custom(dovek_fs::io::ErrorKind::Other, bytes.error().message));
  auto written = dovek_fs::atomic::atomic_write_private_detailed(path, *bytes);
  if (!written) return std::unexpected(written.error().error);
  return {};
}

// The handoff's lock; an exception that leaves while it is held poisons the handoff.
class Handoff::Held {
 public:
  explicit Held(Handoff& h) : h_(h), lock_(h.mu_), exceptions_(std::uncaught_exceptions()) {}
  ~Held() {
    if (std::uncaught_exceptions() > exceptions_) h_.poisoned_ = true;
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  [[nodiscard]] std::expected<std::vector<PreviewSession>*, error::Error> list(
      const dovek_config::paths::Paths& paths) {
    if (h_.poisoned_) return std::unexpected(handoff_io(std::string(kLockPoisoned)));
    if (!h_.list_) {
      auto loaded = read_handoff(paths);
      if (!loaded) return std::unexpected(std::move(loaded.error()));
      h_.list_ = std::move(*loaded);
    }
    return &*h_.list_;
  }

 private:
  Handoff& h_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

std::expected<bool, error::Error> Handoff::pending(const dovek_config::paths::Paths& paths, std::string_view session_id,
                                                   std::string_view account_id, std::string_view canvas_id) {
  Held held(*this);
  auto list = held.list(paths);
  if (!list) return std::unexpected(std::move(list.error()));
  return std::ranges::any_of(**list, [&](const PreviewSession& e) {
    return e.session_id == session_id && e.account_id == account_id &&
           std::ranges::find(e.canvases, canvas_id) != e.canvases.end();
  });
}

std::expected<void, error::Error> Handoff::clear(const dovek_config::paths::Paths& paths, std::string_view session_id,
                                                 std::string_view account_id,
                                                 const std::optional<std::string>& canvas_id) {
  Held held(*this);
  auto list = held.list(paths);
  if (!list) return std::unexpected(std::move(list.error()));
  std::vector<PreviewSession> next = **list;
  for (auto& e : next) {
    if (e.session_id != session_id || e.account_id != account_id || e.canvases.empty()) continue;
    if (canvas_id) std::erase(e.canvases, *canvas_id);
    else e.canvases.clear();
  }
  std::erase_if(next, [](const PreviewSession& e) { return e.canvases.empty(); });
  if (next == **list) return {};
  if (auto written = write(paths, next); !written) return std::unexpected(handoff_io(written.error().message()));
  **list = std::move(next);
  return {};
}

std::expected<void, error::Error> Handoff::hand_off(const dovek_config::paths::Paths& paths,
                                                    const std::vector<PreviewSession>& entries) {
  Held held(*this);
  auto list = held.list(paths);
  if (!list) return std::unexpected(std::move(list.error()));
  std::vector<PreviewSession> merged = **list;
  for (const auto& fresh : entries) {
    auto same = std::ranges::find_if(merged, [&](const PreviewSession& e) {
      return e.session_id == fresh.session_id && e.account_id == fresh.account_id;
    });
    if (same == merged.end()) {
      merged.push_back(fresh);
      continue;
    }
    for (const auto& c : fresh.canvases)
      if (std::ranges::find(same->canvases, c) == same->canvases.end()) same->canvases.push_back(c);
  }
  if (merged == **list) return {};
  if (auto written = write(paths, merged); !written) return std::unexpected(handoff_io(written.error().message()));
  **list = std::move(merged);
  return {};
}

std::expected<void, std::string> Cancellation::cancel(const std::optional<std::string>& canvas_id) {
  auto cleared = handoff_->clear(paths_, session_id_, account_id_, canvas_id);
  if (!cleared) return std::unexpected(cleared.error().to_string());
  return {};
}

std::vector<OpenCanvas> known_canvases(const std::vector<OpenCanvas>& open,
                                       const std::vector<dovek_session_store::canvas::CanvasReference>& references) {
  std::vector<OpenCanvas> out;
  for (const auto& c : open) {
    bool known = std::ranges::any_of(references, [&](const dovek_session_store::canvas::CanvasReference& r) {
      return r.id == c.id && dovek_fs::path::same_components(r.path, c.folder);
    });
    if (known) out.push_back(c);
  }
  return out;
}

dovek_async::Async<std::expected<std::vector<OpenCanvas>, error::Error>> retire_canvases(
    dovek_async::Executor blocking, std::vector<OpenCanvas> open, std::optional<SavedIdentity> saved) {
  if (!saved || open.empty()) co_return std::vector<OpenCanvas>{};
  using References =
      std::expected<std::vector<dovek_session_store::canvas::CanvasReference>, dovek_session_store::read::ReadError>;
  std::optional<References> references;
  // The operation is made before it is awaited: GCC 12 destroys a temporary inside a co_await
  // expression twice.
  auto op = dovek_async::run_blocking(blocking, [saved = std::move(*saved)] {
    return canvas::read_references(saved.transcript, saved.session_id, saved.account_id);
  });
  try {
    references = co_await std::move(op);
  } catch (const std::exception& e) {
    co_return std::unexpected(handoff_io(std::string("the canvas references could not be read: ") + e.what()));
  }
  if (!*references) co_return std::unexpected(error::Error::Persisted{std::move(references->error())});
  co_return known_canvases(open, **references);
}

}  // namespace dovek_app_server::canvas_recovery
