/*
 * Adapts the canvas library to the interface the server's handlers use. canvas_libraries returns a
 * maker, and each library it makes is wrapped in a CanvasVisuals that holds the shared library and
 * the account scope. Lookups turn canvas items into the server's Item through to_item. Previews
 * are opened through the library itself; the other preview calls go through its manager, whose
 * preview table they share. Canvas errors leave here as their message text.
 */
#include "dovek-app-server/visuals.h"

#include <cstdint>
#include <limits>

#include "async/awaitable.h"
#include "dovek-tools/workspace/canvas/library.h"
#include "dovek-tools/workspace/canvas/manager.h"
#include "env/environment.h"
#include "fs/path.h"

namespace dovek_app_server::visuals {

namespace {

namespace canvas = dovek_tools::canvas;
using Done = std::expected<void, std::string>;

// Whole milliseconds since the epoch, held at the ends of the signed 64-bit range.
int64_t milliseconds(const canvas::library::Modified& m) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // What is below a millisecond is cut off: 123,456,789 ns gives 123. The part is added even to
  // negative seconds, so -1 s with 500,000,000 ns gives -500.
  const int64_t part = static_cast<int64_t>(m.nanoseconds / 1000000);
  // The bounds are tested before multiplying, as signed overflow is undefined. kMax / 1000 is
  // 9,223,372,036,854,775; one second more is held at kMax.
  if (m.seconds > kMax / 1000) return kMax;
  if (m.seconds < kMin / 1000) return kMin;
  const int64_t whole = m.seconds * 1000;
  // At that last second `whole` ends in 775,000 and kMax in 775,807, so a part of 807 still fits
  // exactly and 808 is held at kMax. Subtracting from kMax keeps the test itself from overflowing.
  return whole > kMax - part ? kMax : whole + part;
}

// The account is not taken from the canvas item, so the caller supplies it. The format becomes its
// plain number, which open_preview casts back.
Item to_item(canvas::library::Item i, const std::string& account) {
  return Item{.id = std::move(i.id),
              .title = std::move(i.title),
              .path = std::move(i.path),
              .modified_at_ms = milliseconds(i.modified),
              .format = static_cast<uint8_t>(i.format),
              .project = std::move(i.project),
              .origin_session_id = std::move(i.chat),
              .account_id = account};
}

// The server's handlers over one canvas library of an account.
class CanvasVisuals final : public Library {
 public:
  CanvasVisuals(std::shared_ptr<canvas::library::Library> library, std::string account)
      : library_(std::move(library)), account_(std::move(account)) {}

  std::expected<std::optional<std::filesystem::path>, std::string> source_file(std::string_view path) const override {
    auto found = library_->source_file(std::filesystem::path(std::string(path)));
    if (!found) return std::unexpected(found.error().message());
    return *found;
  }
  std::expected<Listing, std::string> list() const override {
    auto scanned = library_->scan(/*latest=*/true);
    if (!scanned) return std::unexpected(scanned.error().message());
    Listing out;
    for (auto& i : scanned->items) out.items.push_back(to_item(std::move(i), account_));
    out.unreadable = scanned->skipped;
    return out;
  }
  std::expected<std::optional<Item>, std::string> resolve(std::string_view id) const override {
    auto found = library_->resolve(id);
    if (!found) return std::unexpected(found.error().message());
    // The outer layer reports a failed lookup, the inner one whether the visual exists. An unknown
    // id is therefore an empty success, not an error.
    if (!*found) return std::optional<Item>{};
    return to_item(std::move(**found), account_);
  }
  std::expected<Item, std::string> register_copy(std::string_view id, std::string_view folder) const override {
    auto copy = library_->register_copy(id, folder);
    if (!copy) return std::unexpected(copy.error().message());
    return to_item(std::move(*copy), account_);
  }
  dovek_async::Async<Done> open_preview(Item item) const override {
    // The way back from to_item, except that the modification time is left empty and the account
    // is dropped.
    canvas::library::Item visual{.id = item.id,
                                 .title = item.title,
                                 .path = item.path,
                                 .format = static_cast<canvas::protocol::Format>(item.format),
                                 .project = item.project,
                                 .chat = item.origin_session_id,
                                 .modified = {}};
    // Nobody cancels a client's open: it ends ready, failed or timed out. Its file work gets a
    // thread of its own, as the library knows no pool.
    auto opening = library_->open(std::move(visual), dovek_execution_contracts::cancel::CancelToken(), nullptr);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(opened.error().message());
    co_return Done{};
  }
  dovek_async::Async<Done> stop_preview(std::string id) const override {
    auto stopping = canvas::stop_preview(library_->manager(), std::move(id), /*cancel_recovery=*/true);
    auto stopped = co_await std::move(stopping);
    if (!stopped) co_return std::unexpected(stopped.error().message());
    co_return Done{};
  }
  dovek_async::Async<std::optional<PreviewState>> preview_state(std::string id) const override {
    auto reading = canvas::running_preview(library_->manager(), std::move(id));
    auto ready = co_await std::move(reading);
    // Having no running preview is a normal answer here, so it carries no error text.
    if (!ready) co_return std::nullopt;
    co_return PreviewState{
        .url = ready->url, .rendered_revision = ready->revision, .source_status = static_cast<uint8_t>(ready->status)};
  }
  dovek_async::Async<Done> retire_copy_preview(std::string id, std::string folder_name) const override {
    // The lock is held until the coroutine returns, also across the shutdown, because `preview`
    // points into the table and the entry must stay in place meanwhile.
    auto locking = canvas::PreviewTable::lock(library_->manager()->previews());
    auto table = co_await std::move(locking);
    const auto* preview = table.find(id);
    // A copied folder can carry the same id as its original, so the folder name decides. If the
    // preview serves `flow`, a call for `flow copy` leaves it running and still succeeds.
    if (!preview || dovek_fs::path::file_name(preview->canvas.path) != folder_name) co_return Done{};
    if (!preview->state->get().exited()) {
      auto shutting = canvas::retirement::shutdown_server(library_->manager(), *preview);
      // A failed shutdown returns before the erase, so the table still knows the preview. One that
      // has already exited goes straight to the erase.
      if (auto shut = co_await std::move(shutting); !shut) co_return std::unexpected(shut.error().message());
    }
    table.erase(id);
    co_return Done{};
  }
  dovek_async::Async<std::optional<std::string>> stop_all() const override {
    auto retiring = canvas::retirement::retire(library_->manager());
    auto retired = co_await std::move(retiring);
    // The sense is the reverse of Done: a value is the error's text, and none means success.
    if (!retired) co_return retired.error().message();
    co_return std::nullopt;
  }
  std::shared_ptr<const canvas::library::Library> canvas_library() const override { return library_; }

 private:
  std::shared_ptr<canvas::library::Library> library_;
  std::string account_;
};

}  // namespace

Make canvas_libraries(const dovek_env::Environment& env, dovek_tools::shell_process::ToolchainHostFactory make_host) {
  // `env` and `make_host` are captured by copy, since the maker outlives this call. The scope does
  // two jobs: it goes into the library's creation and becomes the account_id of its items.
  return [env, make_host](
             const std::string& endpoint, const std::string& scope,
             const dovek_config::paths::Paths& paths) -> std::expected<std::shared_ptr<Library>, std::string> {
    auto made = canvas::library::Library::create(endpoint, scope, paths.root(), env, make_host);
    if (!made) return std::unexpected(made.error().message());
    return std::make_shared<CanvasVisuals>(std::move(*made), scope);
  };
}

}  // namespace dovek_app_server::visuals
